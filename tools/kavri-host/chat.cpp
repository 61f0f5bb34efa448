#include "chat.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "plugin-library.h"
#include "sampler-record.h"

namespace kavri_host {

namespace {

struct Message {
    const char* role;
    std::string text;
    std::vector<std::string> images;
};

// Line breaks shown as \n, so that a turn's text logs as one line.
std::string one_line(const std::string& text) {
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            line += "\\n";
        } else {
            line += c;
        }
    }
    return line;
}

std::unique_ptr<kavri::IVlm> create_vlm(kavri::Plugin& plugin, const ChatOptions& o) {
    std::unique_ptr<kavri::IVlm> vlm(plugin.create_vlm());
    if (!vlm) {
        throw HostError("the plug-in offers no vision-language model");
    }
    const std::string model = o.model_path();
    ml_VlmCreateInput in{};
    in.model_path = model.c_str();
    in.tokenizer_path = o.tokenizer.c_str();  // empty: the plug-in looks beside the model
    in.mmproj_path = o.vision.c_str();
    in.n_ctx = o.n_ctx;
    check_status(vlm->create(&in), "loading the vision-language model");
    return vlm;
}

// The plug-in's chat template over `messages`, ending in an open assistant turn.
std::string apply_template(kavri::IVlm& vlm, const std::vector<Message>& messages) {
    std::vector<std::vector<ml_VlmContent>> contents(messages.size());
    std::vector<ml_VlmChatMessage> records;
    for (size_t m = 0; m < messages.size(); m++) {
        for (const std::string& image : messages[m].images) {
            contents[m].push_back({"image", image.c_str()});
        }
        contents[m].push_back({"text", messages[m].text.c_str()});
        records.push_back({messages[m].role, contents[m].data(), static_cast<int64_t>(contents[m].size())});
    }
    ml_VlmApplyChatTemplateInput in{};
    in.messages = records.data();
    in.message_count = static_cast<int32_t>(records.size());
    ml_VlmApplyChatTemplateOutput out{};
    check_status(vlm.apply_chat_template(&in, &out), "applying the chat template");
    const PluginMemory<char> text(out.formatted_text);
    if (!text) {
        throw HostError("the chat template gave no text");
    }
    return text.get();
}

// The text the plug-in expects: each call sends everything sent before, the answer to it
// and the new turn, so that the plug-in feeds the model only what is new.
class Conversation {
   public:
    explicit Conversation(kavri::IVlm& vlm) : vlm_(vlm) {}

    const std::string& add_user_turn(const Message& user) {
        const std::string turn = text_.empty() ? apply_template(vlm_, {user}) : continuation(user);
        log_info("sending: " + one_line(turn));
        text_ += turn;
        return text_;
    }
    void add_answer(const std::string& answer) { text_ += answer; }
    void clear() { text_.clear(); }
    // The text's length now, and the text cut back to it: a failed turn is dropped.
    size_t mark() const { return text_.size(); }
    void back_to(size_t mark) { text_.resize(mark); }

   private:
    // What the template puts after an answer when `user` speaks next (the end of the
    // assistant turn, then the user turn), learnt by templating a known exchange.
    std::string continuation(const Message& user) {
        static const char kQuestion[] = "kavri-host question";
        static const char kAnswer[] = "kavri-host answer";
        const std::string head = apply_template(vlm_, {{"user", kQuestion, {}}}) + kAnswer;
        const std::string whole = apply_template(vlm_, {{"user", kQuestion, {}}, {"assistant", kAnswer, {}}, user});
        if (whole.compare(0, head.size(), head) != 0) {
            throw HostError("the chat template does not continue a conversation after an answer");
        }
        return whole.substr(head.size());
    }

    kavri::IVlm& vlm_;
    std::string text_;
};

bool print_piece(const char* piece, void* user_data) {
    if (piece != nullptr) {
        static_cast<std::string*>(user_data)->append(piece);
        std::fputs(piece, stdout);
        std::fflush(stdout);
    }
    return true;
}

void print_report(const char* stop_reason, const ml_ProfileData& p) {
    std::printf("stop: %s\n", stop_reason);
    std::printf("profile: prompt %" PRId64 " tokens at %.1f tokens/s, generated %" PRId64 " tokens at %.1f tokens/s\n",
                p.prompt_tokens, p.prompt_tokens_per_second, p.generated_tokens, p.decode_tokens_per_second);
    std::fflush(stdout);
}

// One call of generate: the answer streams to standard output; returns its full text.
std::string generate(kavri::IVlm& vlm, const std::string& prompt, const std::vector<std::string>& images,
                     const ChatOptions& o) {
    ml_SamplerConfig sampler = sampler_record(o.sampler);
    std::vector<const char*> paths;
    for (const std::string& image : images) {
        paths.push_back(image.c_str());
    }
    ml_GenerationConfig config{};
    config.max_tokens = o.max_tokens;
    config.sampler_config = &sampler;
    config.image_paths = paths.empty() ? nullptr : paths.data();
    config.image_count = static_cast<int32_t>(paths.size());
    config.image_max_length = o.image_max_length;

    std::string streamed;
    ml_VlmGenerateInput in{prompt.c_str(), &config, print_piece, &streamed};
    ml_VlmGenerateOutput out{};
    const int32_t status = vlm.generate(&in, &out);
    const PluginMemory<char> full_text(out.full_text);
    const PluginMemory<char> stop_reason(out.stop_reason);

    if (!streamed.empty() && streamed.back() != '\n') {
        std::putchar('\n');
    }
    if (stop_reason) {
        print_report(stop_reason.get(), out.profile_data);
    }
    check_status(status, "generation");
    const std::string text = full_text ? full_text.get() : "";
    if (text != streamed) {
        std::fprintf(stderr, "kavri-host: warning: the answer's full text differs from its streamed pieces\n");
    }
    return text;
}

// A turn that fails leaves the conversation as it was before it.
void run_turn(kavri::IVlm& vlm, Conversation& conversation, const Message& user, const ChatOptions& o) {
    const size_t mark = conversation.mark();
    try {
        const std::string& prompt = conversation.add_user_turn(user);
        conversation.add_answer(generate(vlm, prompt, user.images, o));
    } catch (const HostError&) {
        conversation.back_to(mark);
        throw;
    }
}

// In a session one failed turn (a line longer than the context, say) is reported and the
// session goes on with the next line.
void run_session_turn(kavri::IVlm& vlm, Conversation& conversation, const Message& user, const ChatOptions& o) {
    try {
        run_turn(vlm, conversation, user, o);
    } catch (const HostError& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "kavri-host: %s\n", e.what());
        std::fprintf(stderr, "kavri-host: the turn was dropped; type another, or /reset to start a new conversation\n");
    }
}

bool read_line(std::istream& input, std::string& line) {
    if (isatty(STDIN_FILENO)) {
        std::fputs("> ", stdout);
        std::fflush(stdout);
    }
    return static_cast<bool>(std::getline(input, line));
}

// Lines of `input` are user turns, or commands: /image FILE, /reset, /quit.
void run_interactive(kavri::IVlm& vlm, Conversation& conversation, std::vector<std::string> images,
                     const ChatOptions& o, std::istream& input) {
    const std::string image_command = "/image ";
    std::string line;
    while (read_line(input, line) && line != "/quit") {
        if (line.empty()) {
            continue;
        }
        if (line == "/reset") {
            check_status(vlm.reset(), "resetting the conversation");
            conversation.clear();
        } else if (line.compare(0, image_command.size(), image_command) == 0) {
            const std::string path = line.substr(image_command.size());
            try {
                require_file(path, "image");
                images.push_back(path);
            } catch (const HostError& e) {
                std::fprintf(stderr, "kavri-host: %s\n", e.what());
            }
        } else if (line[0] == '/') {
            std::fprintf(stderr, "kavri-host: unknown command %s (try /image FILE, /reset, /quit)\n", line.c_str());
        } else {
            run_session_turn(vlm, conversation, {"user", line, images}, o);
            images.clear();
        }
    }
}

}  // namespace

void run_chat(kavri::Plugin& plugin, const ChatOptions& o, std::istream& input) {
    for (const std::string& image : o.images) {
        require_file(image, "image");
    }
    if (!o.sampler.grammar_file.empty()) {
        require_file(o.sampler.grammar_file, "grammar");
    }
    const std::unique_ptr<kavri::IVlm> vlm = create_vlm(plugin, o);
    Conversation conversation(*vlm);
    if (!o.interactive) {
        run_turn(*vlm, conversation, {"user", o.prompt, o.images}, o);
        return;
    }
    std::vector<std::string> images = o.images;
    if (o.prompt_given) {
        run_session_turn(*vlm, conversation, {"user", o.prompt, images}, o);
        images.clear();
    }
    run_interactive(*vlm, conversation, images, o, input);
}

}  // namespace kavri_host
