// The built-in JSON grammar that the plug-in hands to the sampler, kept here as a
// fixture: tests and the benchmark run the sampler on the exact text.
#pragma once

namespace sampling_fixtures {

inline constexpr const char kJsonGrammar[] = R"gbnf(
    root   ::= object
    value  ::= object | array | string | number | ("true" | "false" | "null") ws

    object ::=
        "{" ws (
                string ":" ws value
        ("," ws string ":" ws value)*
        )? "}" ws

    array  ::=
        "[" ws (
                value
        ("," ws value)*
        )? "]" ws

    string ::=
        "\"" (
        [^"\\\x7F\x00-\x1F] |
        "\\" (["\\bfnrt] | "u" [0-9a-fA-F]{4}) # escapes
        )* "\"" ws

    number ::= ("-"? ([0-9] | [1-9] [0-9]{0,15})) ("." [0-9]+)? ([eE] [-+]? [0-9] [1-9]{0,15})? ws

    # Optional space: by convention, applied in this grammar after literal chars when allowed
    ws ::= | " " | "\n" [ \t]{0,20}
    )gbnf";

}  // namespace sampling_fixtures
