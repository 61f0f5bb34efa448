// The rerank command: documents scored against a query by the plug-in's reranker.
#pragma once

#include "kavri-plugin.h"
#include "options.h"

namespace kavri_host {

// Prints "query: QUERY", then each document as "  SCORE  DOC" from the highest score down
// (documents with equal scores in the given order). Throws HostError on a failure.
void run_rerank(kavri::Plugin& plugin, const RerankOptions& options);

}  // namespace kavri_host
