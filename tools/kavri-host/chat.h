// The chat command: a conversation with the plug-in's vision-language model.
#pragma once

#include <istream>

#include "kavri-plugin.h"
#include "options.h"

namespace kavri_host {

// Streams each answer to standard output, then its stop reason and profile. With
// options.interactive, further turns come from `input`, and a turn that fails is reported
// and dropped while the session goes on. Throws HostError on any other failure.
void run_chat(kavri::Plugin& plugin, const ChatOptions& options, std::istream& input);

}  // namespace kavri_host
