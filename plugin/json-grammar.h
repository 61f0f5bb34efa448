// The built-in JSON grammar the plug-in hands to the sampler when a host asks for JSON.
#pragma once

namespace kavri {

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

static_assert(sizeof(kJsonGrammar) - 1 == 698, "the built-in JSON grammar is 698 characters");

}  // namespace kavri
