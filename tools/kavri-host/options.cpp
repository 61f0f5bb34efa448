#include "options.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <sstream>
#include <type_traits>

namespace kavri_host {

namespace {

// The commands an option belongs to, as bits; an option of every command has none.
using Scope = unsigned;
constexpr Scope kEvery = 0;
constexpr Scope kChat = 1u << 0;
constexpr Scope kOcr = 1u << 1;
constexpr Scope kRerank = 1u << 2;

struct Command {
    const char* name;
    Scope scope;
};

constexpr Command kCommands[] = {{"devices", kEvery}, {"chat", kChat}, {"ocr", kOcr}, {"rerank", kRerank}};

// "chat", "chat and rerank": the commands of a scope.
std::string command_names(Scope scope) {
    std::vector<std::string> names;
    for (const Command& command : kCommands) {
        if ((command.scope & scope) != 0) {
            names.emplace_back(command.name);
        }
    }
    std::string text;
    for (size_t i = 0; i < names.size(); i++) {
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    }
    return text;
}

struct OptionSpec {
    const char* short_name;  // may be null
    const char* long_name;
    const char* value_name;  // null: a switch without a value
    Scope scope;
    const char* help;
    std::function<void(HostOptions&, const std::string& value)> apply;
};

template <typename T>
std::string show(T value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// The whole text must be a number within [low, high]; nothing is rounded or cut.
template <typename T>
T parse_number(const std::string& option, const std::string& text, T low, T high) {
    T value{};
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // NaN and the infinities fail the range test.
    if (text.empty() || error != std::errc() || stop != end || !(value >= low && value <= high)) {
        std::string range;
        if (low != std::numeric_limits<T>::lowest()) {
            range = high == std::numeric_limits<T>::max() ? " of at least " + show(low)
                                                          : " from " + show(low) + " to " + show(high);
        }
        const char* kind = std::is_integral_v<T> ? "a whole number" : "a number";
        throw UsageError(option + " takes " + kind + range + ", not '" + text + "'");
    }
    return value;
}

// The part of the options that a table entry writes to.
template <typename Part>
Part& part(HostOptions& o);
template <>
ChatOptions& part(HostOptions& o) {
    return o.chat;
}
template <>
SamplerOptions& part(HostOptions& o) {
    return o.chat.sampler;
}

auto text_of(std::string ChatOptions::*field) {
    return [field](HostOptions& o, const std::string& v) { o.chat.*field = v; };
}

auto ocr_file(std::string OcrOptions::*field) {
    return [field](HostOptions& o, const std::string& v) { o.ocr.*field = v; };
}

template <typename T, typename Part>
auto number_of(const char* option, T Part::*field, T low, T high = std::numeric_limits<T>::max()) {
    return [=](HostOptions& o, const std::string& v) { part<Part>(o).*field = parse_number<T>(option, v, low, high); };
}

constexpr int32_t kIntMin = std::numeric_limits<int32_t>::lowest();
constexpr float kFloatMin = std::numeric_limits<float>::lowest();

const std::vector<OptionSpec>& option_table() {
    static const std::vector<OptionSpec> table = {
        {nullptr, "--plugin", "PATH", kEvery, "the plug-in (default: ../lib/" KAVRI_PLUGIN_FILE " from this program)",
         [](HostOptions& o, const std::string& v) { o.plugin_path = v; }},
        {"-v", "--verbose", nullptr, kEvery, "also print the plug-in's info messages",
         [](HostOptions& o, const std::string&) { o.verbose = true; }},
        {"-h", "--help", nullptr, kEvery, "print this text", [](HostOptions& o, const std::string&) { o.help = true; }},

        {nullptr, "--model-dir", "DIR", kChat, "folder with model.gguf, tokenizer.json and mmproj.gguf",
         text_of(&ChatOptions::model_dir)},
        {nullptr, "--vision", "FILE", kChat, "the vision GGUF file (default: found beside the model)",
         text_of(&ChatOptions::vision)},
        {nullptr, "--ctx", "N", kChat, "context length in tokens (default: the plug-in's)",
         number_of<int32_t>("--ctx", &ChatOptions::n_ctx, 1)},
        {nullptr, "--image", "FILE", kChat, "an image for the first turn; repeatable",
         [](HostOptions& o, const std::string& v) { o.chat.images.push_back(v); }},
        {nullptr, "--image-max-length", "N", kChat, "scale wider images down to N pixels (default 0: keep)",
         number_of<int32_t>("--image-max-length", &ChatOptions::image_max_length, 0)},
        {nullptr, "--prompt", "TEXT", kChat, "the first user turn (default: \"Describe this picture.\")",
         [](HostOptions& o, const std::string& v) {
             o.chat.prompt = v;
             o.chat.prompt_given = true;
         }},
        {nullptr, "--max-tokens", "N", kChat, "token budget of each answer (default: the plug-in's)",
         number_of<int32_t>("--max-tokens", &ChatOptions::max_tokens, 1)},
        {"-i", "--interactive", nullptr, kChat, "read further user turns from standard input",
         [](HostOptions& o, const std::string&) { o.chat.interactive = true; }},

        {nullptr, "--temp", "T", kChat, "temperature; 0 picks the likeliest token (default 1)",
         number_of<float>("--temp", &SamplerOptions::temperature, 0.0f)},
        {nullptr, "--top-k", "K", kChat, "keep the K likeliest tokens; 0 is off (default)",
         number_of<int32_t>("--top-k", &SamplerOptions::top_k, 0)},
        {nullptr, "--top-p", "P", kChat, "nucleus mass from 0 to 1; 1 is off (default)",
         number_of<float>("--top-p", &SamplerOptions::top_p, 0.0f, 1.0f)},
        {nullptr, "--min-p", "P", kChat, "drop tokens below P times the best one; 0 is off (default)",
         number_of<float>("--min-p", &SamplerOptions::min_p, 0.0f, 1.0f)},
        {nullptr, "--repeat-penalty", "X", kChat, "penalty of recent tokens; 1 is off (default)",
         number_of<float>("--repeat-penalty", &SamplerOptions::repeat_penalty, 0.0f)},
        {nullptr, "--presence-penalty", "X", kChat, "subtracted once from recent tokens (default 0)",
         number_of<float>("--presence-penalty", &SamplerOptions::presence_penalty, kFloatMin)},
        {nullptr, "--frequency-penalty", "X", kChat, "subtracted per recent occurrence (default 0)",
         number_of<float>("--frequency-penalty", &SamplerOptions::frequency_penalty, kFloatMin)},
        {nullptr, "--seed", "S", kChat, "seed of the sampler's random draws (default 0)",
         number_of<int32_t>("--seed", &SamplerOptions::seed, kIntMin)},
        {nullptr, "--grammar", "FILE", kChat, "constrain answers to a GBNF grammar",
         [](HostOptions& o, const std::string& v) { o.chat.sampler.grammar_file = v; }},
        {nullptr, "--json", nullptr, kChat, "constrain answers to JSON (a --grammar wins)",
         [](HostOptions& o, const std::string&) { o.chat.sampler.json = true; }},

        {nullptr, "--model", "FILE", kChat | kRerank,
         "the model GGUF file (chat: the decoder, in place of --model-dir)",
         [](HostOptions& o, const std::string& v) { o.chat.model = o.rerank.model = v; }},
        {nullptr, "--tokenizer", "FILE", kChat | kRerank, "the tokenizer JSON (chat: default found beside the model)",
         [](HostOptions& o, const std::string& v) { o.chat.tokenizer = o.rerank.tokenizer = v; }},

        {nullptr, "--det", "FILE", kOcr, "the text detector GGUF file", ocr_file(&OcrOptions::detector)},
        {nullptr, "--rec", "FILE", kOcr, "the text recognizer GGUF file", ocr_file(&OcrOptions::recognizer)},
        {nullptr, "--dict", "FILE", kOcr, "the recognizer's characters, one a line", ocr_file(&OcrOptions::dictionary)},
    };
    return table;
}

const OptionSpec* find_option(const std::string& arg) {
    for (const OptionSpec& spec : option_table()) {
        if (arg == spec.long_name || (spec.short_name != nullptr && arg == spec.short_name)) {
            return &spec;
        }
    }
    return nullptr;
}

const Command* find_command(const std::string& name) {
    for (const Command& command : kCommands) {
        if (name == command.name) {
            return &command;
        }
    }
    return nullptr;
}

struct UsedOption {
    std::string arg;
    Scope scope;
};

// The command's own checks; operands are what is left on the command line after it.
void check_command(HostOptions& o, const std::vector<UsedOption>& used, const std::vector<std::string>& operands) {
    if (o.command.empty()) {
        throw UsageError("no command given");
    }
    const Command* command = find_command(o.command);
    if (command == nullptr) {
        throw UsageError("unknown command '" + o.command + "'");
    }
    for (const UsedOption& option : used) {
        if (option.scope != kEvery && (option.scope & command->scope) == 0) {
            const bool one = (option.scope & (option.scope - 1)) == 0;
            throw UsageError(option.arg + " belongs to the " + command_names(option.scope) +
                             (one ? " command" : " commands"));
        }
    }
    if (command->scope == kOcr) {
        o.ocr.images = operands;
        if (o.ocr.detector.empty() || o.ocr.recognizer.empty() || o.ocr.dictionary.empty()) {
            throw UsageError("ocr needs --det, --rec and --dict");
        }
        if (o.ocr.images.empty()) {
            throw UsageError("ocr needs at least one IMAGE");
        }
        return;
    }
    if (command->scope == kRerank) {
        if (o.rerank.model.empty() || o.rerank.tokenizer.empty()) {
            throw UsageError("rerank needs --model and --tokenizer");
        }
        if (operands.size() < 2) {
            throw UsageError("rerank needs a QUERY and at least one DOC");
        }
        o.rerank.query = operands.front();
        o.rerank.documents.assign(operands.begin() + 1, operands.end());
        return;
    }
    if (!operands.empty()) {
        throw UsageError("unexpected argument '" + operands.front() + "'");
    }
    if (command->scope == kChat && o.chat.model_dir.empty() == o.chat.model.empty()) {
        throw UsageError("chat needs either --model-dir or --model");
    }
}

}  // namespace

std::string ChatOptions::model_path() const {
    return model_dir.empty() ? model : model_dir + "/model.gguf";
}

HostOptions parse_options(int argc, const char* const* argv) {
    HostOptions o;
    std::vector<UsedOption> used;
    std::vector<std::string> operands;
    bool options_ended = false;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (!options_ended && arg == "--") {
            options_ended = true;
            continue;
        }
        if (options_ended || arg.empty() || arg[0] != '-') {
            if (o.command.empty()) {
                o.command = arg;
            } else {
                operands.push_back(arg);
            }
            continue;
        }
        const OptionSpec* spec = find_option(arg);
        if (spec == nullptr) {
            throw UsageError("unknown option " + arg);
        }
        std::string value;
        if (spec->value_name != nullptr) {
            if (i + 1 >= argc) {
                throw UsageError(arg + " needs a value (" + spec->value_name + ")");
            }
            value = argv[++i];
        }
        spec->apply(o, value);
        used.push_back({arg, spec->scope});
    }
    if (!o.help) {
        check_command(o, used, operands);
    }
    return o;
}

std::string usage_text() {
    std::ostringstream out;
    out << "usage: kavri-host COMMAND [OPTIONS] [--] [OPERANDS]\n"
           "Loads the kavri plug-in with dlopen and drives it the way a host application does.\n"
           "\n"
           "commands:\n"
           "  devices   list the compute devices the plug-in sees\n"
           "  chat      a conversation with a vision-language model: answers stream to standard\n"
           "            output, then the stop reason and the speed of the turn. With -i each line\n"
           "            of standard input is a user turn; \"/image FILE\" adds an image to the next\n"
           "            turn, \"/reset\" starts a new conversation, \"/quit\" ends.\n"
           "  ocr IMAGE...\n"
           "            the text lines the OCR model reads in each image, each with its score\n"
           "  rerank QUERY DOC...\n"
           "            the documents from the most to the least relevant to the query, each with\n"
           "            its score (\"--\" before operands that start with '-')\n";
    // One section per scope, in the order the table first names it.
    std::vector<Scope> scopes;
    for (const OptionSpec& spec : option_table()) {
        if (std::find(scopes.begin(), scopes.end(), spec.scope) == scopes.end()) {
            scopes.push_back(spec.scope);
        }
    }
    for (Scope scope : scopes) {
        out << "\n" << (scope == kEvery ? std::string() : command_names(scope) + " ") << "options:\n";
        for (const OptionSpec& spec : option_table()) {
            if (spec.scope != scope) {
                continue;
            }
            std::string names = spec.short_name != nullptr ? std::string(spec.short_name) + ", " : "";
            names += spec.long_name;
            if (spec.value_name != nullptr) {
                names += std::string(" ") + spec.value_name;
            }
            names.resize(std::max<size_t>(names.size(), 26), ' ');
            out << "  " << names << " " << spec.help << "\n";
        }
    }
    out << "\nThe plug-in finds ggml's backends through KAVRI_PLUGIN_PATH (the ggml prefix).\n"
           "Exit status: 0 done, 1 the plug-in or a file failed, 2 a bad command line.\n";
    return out.str();
}

}  // namespace kavri_host
