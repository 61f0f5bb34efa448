// The pictures of a conversation as a host keeps them: a picture replaced under the same
// text, every image passed again on a plain turn, a reply the host extended, and temporary
// copies that are gone or hold another picture when the host later edits the conversation.
// Every answer is the one a fresh adapter gives for the whole conversation with the pictures
// the host means.
#include <gtest/gtest.h>
#include <sched.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "plugin-host.h"
#include "test-images.h"
#include "test-paths.h"
#include "vlm-host.h"

using namespace plugin_host;
using namespace vlm_host;
namespace fs = std::filesystem;

namespace {

// Which images a call passes: those of the placeholders the adapter has not taken yet, or
// those of the whole conversation.
enum class Pass { kNew, kEvery };

// A picture of the pool, shown in a turn; the host passes it from the pool or through a
// temporary copy of its own.
struct Shown {
    int picture = 0;
    std::string copy;  // the temporary copy's path; empty: the pool's file
    bool intact = true;  // the copy still holds the picture
};

struct HostTurn {
    std::string text;
    std::vector<Shown> shown;
    std::string reply;
};

size_t common_prefix(const std::string& a, const std::string& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
    return i;
}

size_t placeholders_in(const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find(kPicture); at != std::string::npos; at = text.find(kPicture, at + 1)) n++;
    return n;
}

// A host application's side of one conversation with the adapter under test, and a fresh
// adapter that answers each call from scratch for comparison.
class Host {
   public:
    Host(kavri::IVlm& vlm, kavri::IVlm& fresh, std::vector<std::string> pool, std::string copies)
        : vlm_(vlm), fresh_(fresh), pool_(std::move(pool)), copies_(std::move(copies)) {}

    // The text the host sends: every turn with its pictures' markers in front and its reply
    // after it, the last turn open (or, with `with_last_reply`, continued by its reply).
    std::string text(bool with_last_reply = false) const {
        std::string out;
        for (size_t i = 0; i < turns_.size(); i++) {
            std::string user;
            for (size_t p = 0; p < turns_[i].shown.size(); p++) user += picture_group();
            out += user_turn(user + turns_[i].text);
            if (i + 1 < turns_.size()) {
                out += turns_[i].reply + "<|im_end|>\n";
            } else if (with_last_reply) {
                out += turns_[i].reply;
            }
        }
        return out;
    }

    void say(const std::string& text, const std::vector<int>& pictures, Pass pass, bool through_copies = false) {
        HostTurn turn{text, {}, {}};
        for (int picture : pictures) turn.shown.push_back({picture, through_copies ? copy_of(picture) : "", true});
        turns_.push_back(turn);
        send(pass);
    }
    void edit_last(const std::string& text, Pass pass) {
        turns_.back().text = text;
        send(pass);
    }
    // The last turn rewritten with other pictures (none: its markers' place holds text).
    void rewrite_last(const std::string& text, const std::vector<int>& pictures, Pass pass) {
        turns_.back().text = text;
        turns_.back().shown.clear();
        for (int picture : pictures) turns_.back().shown.push_back({picture, "", true});
        send(pass);
    }
    // The host swaps a picture; the text stays as it was.
    void replace(size_t turn, size_t slot, int picture) {
        turns_[turn].shown[slot] = {picture, "", true};
        send(Pass::kEvery);
    }
    // More letters after the last reply, for the model to go on from.
    void extend_reply(const std::string& letters, Pass pass) {
        turns_.back().reply += letters;
        send(pass, true);
    }
    // The same text again: nothing new.
    void resend(Pass pass) {
        const Turn turn = call(text(), passed(pass, text()));
        EXPECT_EQ(turn.status, ML_SUCCESS);
        EXPECT_EQ(turn.stop_reason, "completed");
    }
    void delete_copy(size_t turn, size_t slot) {
        Shown& shown = turns_.at(turn).shown.at(slot);
        fs::remove(shown.copy);
        shown.intact = false;
    }
    void overwrite_copy(size_t turn, size_t slot, int picture) {
        Shown& shown = turns_.at(turn).shown.at(slot);
        fs::copy_file(pool_.at(static_cast<size_t>(picture)), shown.copy, fs::copy_options::overwrite_existing);
        shown.intact = picture == shown.picture;
    }
    // A count that fits neither rule: refused, and the conversation stays as it was.
    void miscount() {
        std::vector<std::string> paths = passed(Pass::kEvery, text());
        paths.push_back(pool_[0]);
        const Turn turn = call(text(), paths);
        EXPECT_EQ(turn.status, ML_ERROR_GENERATION_FAILED);
    }
    void reset() {
        ASSERT_EQ(vlm_.reset(), ML_SUCCESS);
        turns_.clear();
        last_fed_.clear();
    }

    const std::vector<HostTurn>& turns() const { return turns_; }
    size_t pool_size() const { return pool_.size(); }
    int sends() const { return sends_; }

   private:
    std::string copy_of(int picture) {
        const std::string path = copies_ + "/copy-" + std::to_string(next_copy_++) + ".png";
        fs::copy_file(pool_.at(static_cast<size_t>(picture)), path);
        return path;
    }

    // The paths the host passes; a copy it no longer has is made again from its own picture.
    std::vector<std::string> passed(Pass pass, const std::string& prompt) {
        std::vector<Shown*> all;
        for (HostTurn& turn : turns_) {
            for (Shown& shown : turn.shown) all.push_back(&shown);
        }
        size_t skip = 0;
        if (pass == Pass::kNew) {
            skip = placeholders_in(last_fed_.substr(0, common_prefix(last_fed_, prompt)));
        }
        std::vector<std::string> paths;
        for (size_t i = skip; i < all.size(); i++) {
            Shown& shown = *all[i];
            if (!shown.intact) {
                shown.copy = copy_of(shown.picture);
                shown.intact = true;
            }
            paths.push_back(shown.copy.empty() ? pool_[static_cast<size_t>(shown.picture)] : shown.copy);
        }
        return paths;
    }

    void send(Pass pass, bool with_last_reply = false) {
        const std::string prompt = text(with_last_reply);
        const Turn turn = call(prompt, passed(pass, prompt));
        ASSERT_EQ(turn.status, ML_SUCCESS);
        ASSERT_NE(turn.stop_reason, "completed");

        std::vector<std::string> meant;
        for (const HostTurn& t : turns_) {
            for (const Shown& shown : t.shown) meant.push_back(pool_[static_cast<size_t>(shown.picture)]);
        }
        ASSERT_EQ(fresh_.reset(), ML_SUCCESS);
        const Turn reference = call_on(fresh_, prompt, meant);
        ASSERT_EQ(reference.status, ML_SUCCESS);
        EXPECT_EQ(turn.full_text, reference.full_text) << "send " << sends_;
        EXPECT_EQ(turn.stop_reason, reference.stop_reason) << "send " << sends_;

        // A reply must read back as the ids the model took; the host would not send these.
        const std::string reply = turn.full_text.value_or("");
        ASSERT_EQ(reply.find("\xEF\xBF\xBD"), std::string::npos) << "a cut character in " << reply;
        ASSERT_EQ(reply.find(kPictureBegin), std::string::npos) << reply;
        ASSERT_EQ(reply.find(kPicture), std::string::npos) << reply;
        turns_.back().reply += reply;
        last_fed_ = prompt + turn.full_text.value_or("");
        sends_++;
    }

    Turn call(const std::string& prompt, const std::vector<std::string>& paths) { return call_on(vlm_, prompt, paths); }

    // Seeded draws among the likeliest tokens, which another picture moves. Among all of them a
    // draw would land on a neighbour id with the rounding of another chunking of the text.
    static Turn call_on(kavri::IVlm& vlm, const std::string& prompt, const std::vector<std::string>& paths) {
        ml_SamplerConfig sampler{};
        sampler.param0 = 1.0f;
        sampler.param2 = 20;
        sampler.param7 = 17;
        ml_GenerationConfig config = generation_config(3, &sampler);
        std::vector<const char*> pointers;
        for (const std::string& path : paths) pointers.push_back(path.c_str());
        config.image_paths = pointers.empty() ? nullptr : pointers.data();
        config.image_count = static_cast<int32_t>(pointers.size());
        return generate(vlm, prompt, &config);
    }

    kavri::IVlm& vlm_;
    kavri::IVlm& fresh_;
    const std::vector<std::string> pool_;
    const std::string copies_;
    std::vector<HostTurn> turns_;
    std::string last_fed_;  // the last prompt the adapter answered, with its answer
    int next_copy_ = 0;
    int sends_ = 0;
};

// The shared model with every id the tokenizer has no text for made an added token of its
// placeholder name: whatever the model samples, its reply's text reads back as the same ids,
// so that a conversation fed turn by turn holds what one prompt of its text holds.
const ModelFiles& model() {
    static const ModelFiles files = [] {
        const ModelFiles& shared = shared_model();
        const std::string dir = kavri_test::temp_dir("conversation-images-model");
        ModelFiles own{dir, shared.model, shared.vision, dir + "/tokenizer.json"};
        nlohmann::json doc;
        {
            std::ifstream in(shared.tokenizer, std::ios::binary);
            doc = nlohmann::json::parse(in);
        }
        for (const auto& [text, id] : doc["model"]["vocab"].items()) {
            if (text.rfind("<|unused_", 0) == 0 || text.rfind("<|spare_", 0) == 0) {
                doc["added_tokens"].push_back({{"id", id}, {"content", text}, {"single_word", false},
                                               {"lstrip", false}, {"rstrip", false}, {"normalized", false},
                                               {"special", false}});
            }
        }
        std::ofstream(own.tokenizer, std::ios::binary) << doc.dump();
        return own;
    }();
    return files;
}

// The process on one CPU while the fixture lives: the tiny models' graphs are all
// synchronisation on more threads, and these tests make several hundred calls. The CPU is
// the one it runs on, so that test processes started side by side stay apart.
class OneCpu {
   public:
    OneCpu() {
        CPU_ZERO(&saved_);
        const int current = sched_getcpu();
        if (current < 0 || current >= CPU_SETSIZE || sched_getaffinity(0, sizeof(saved_), &saved_) != 0 ||
            !CPU_ISSET(current, &saved_)) {
            return;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(current, &one);
        pinned_ = sched_setaffinity(0, sizeof(one), &one) == 0;
    }
    ~OneCpu() {
        if (pinned_) sched_setaffinity(0, sizeof(saved_), &saved_);
    }
    OneCpu(const OneCpu&) = delete;
    OneCpu& operator=(const OneCpu&) = delete;

   private:
    cpu_set_t saved_;
    bool pinned_ = false;
};

class ConversationImages : public testing::Test {
   protected:
    ConversationImages() : dir_(kavri_test::temp_dir("conversation-images")) {}

    void SetUp() override {
        // Two sizes, so that a replaced picture may or may not change the prompt's length.
        const int sizes[][2] = {{64, 64}, {64, 64}, {96, 64}, {64, 96}, {64, 64}};
        for (size_t i = 0; i < std::size(sizes); i++) {
            pool_.push_back(dir_ + "/picture-" + std::to_string(i) + ".png");
            std::mt19937 rng(static_cast<unsigned>(i + 1));
            std::vector<uint8_t> pixels(static_cast<size_t>(sizes[i][0]) * sizes[i][1] * 3);
            for (uint8_t& v : pixels) v = static_cast<uint8_t>(rng() & 0xff);
            ASSERT_NE(stbi_write_png(pool_.back().c_str(), sizes[i][0], sizes[i][1], 3, pixels.data(),
                                     sizes[i][0] * 3),
                      0);
        }
        // One grey picture stored either way up: the same bytes, the sides swapped.
        const std::vector<uint8_t> grey(64u * 96u * 3u, 128);
        grey_wide_ = dir_ + "/grey-wide.png";
        grey_tall_ = dir_ + "/grey-tall.png";
        ASSERT_NE(stbi_write_png(grey_wide_.c_str(), 96, 64, 3, grey.data(), 96 * 3), 0);
        ASSERT_NE(stbi_write_png(grey_tall_.c_str(), 64, 96, 3, grey.data(), 64 * 3), 0);
        copies_ = kavri_test::temp_dir("conversation-images-copies");
        const ModelFiles& files = model();
        vlm_ = created_vlm(files);
        fresh_ = created_vlm(files);
    }

    Host host() { return Host(*vlm_, *fresh_, pool_, copies_); }

    const OneCpu one_cpu_;
    const std::string dir_;
    std::string copies_;
    std::vector<std::string> pool_;
    std::string grey_wide_, grey_tall_;
    VlmPtr vlm_, fresh_;
};

constexpr int A = 0, B = 1, C = 2;
// Beyond the pool, for the host actions only: the grey picture wide, then tall.
constexpr int kGreyWide = 5, kGreyTall = 6;

}  // namespace

// The pictures of the pool give the model different answers: a picture the adapter takes in
// place of another one shows.
TEST_F(ConversationImages, PicturesChangeTheAnswer) {
    std::vector<std::optional<std::string>> answers;
    for (const std::string& picture : pool_) {
        ASSERT_EQ(fresh_->reset(), ML_SUCCESS);
        Host h(*fresh_, *vlm_, {picture}, copies_);
        h.say("What is this?", {0}, Pass::kNew);
        answers.push_back(h.turns().back().reply);
    }
    for (size_t i = 0; i < answers.size(); i++) {
        for (size_t j = i + 1; j < answers.size(); j++) EXPECT_NE(answers[i], answers[j]) << i << " " << j;
    }
}

// What hosts do with the pictures of a conversation, each answer checked against a fresh
// adapter given the whole text and the pictures the host means.
TEST_F(ConversationImages, HostActions) {
    struct Case {
        const char* name;
        std::function<void(Host&)> act;
    };
    const Case cases[] = {
        {"replaced picture with the same text",
         [](Host& h) {
             h.say("What is this?", {A}, Pass::kNew);
             h.replace(0, 0, B);
         }},
        {"the same text with the same picture",
         [](Host& h) {
             h.say("What is this?", {A}, Pass::kNew);
             h.resend(Pass::kEvery);
             h.resend(Pass::kNew);
         }},
        {"replaced picture, then a next turn with every image",
         [](Host& h) {
             h.say("What is this?", {A}, Pass::kNew);
             h.replace(0, 0, C);
             h.say("And now?", {}, Pass::kEvery);
             h.say("And this?", {B}, Pass::kEvery);
         }},
        {"replaced picture, then a next turn with its new images",
         [](Host& h) {
             h.say("What is this?", {A}, Pass::kNew);
             h.replace(0, 0, B);
             h.say("And this?", {C}, Pass::kNew);
         }},
        {"every image on a plain next turn",
         [](Host& h) {
             h.say("What is this?", {A}, Pass::kEvery);
             h.say("And this?", {C}, Pass::kEvery);
             h.say("Compare.", {}, Pass::kEvery);
         }},
        {"an earlier picture replaced on a plain next turn",
         [](Host& h) {
             h.say("What is this?", {A}, Pass::kNew);
             h.say("And this?", {C}, Pass::kNew);
             h.replace(0, 0, B);
             h.say("Compare.", {}, Pass::kEvery);
         }},
        {"an extended reply with every image",
         [](Host& h) {
             h.say("What is this?", {A}, Pass::kNew);
             h.extend_reply("abc", Pass::kEvery);
             h.extend_reply("de", Pass::kNew);
         }},
        {"a deleted temporary copy, then an edit",
         [](Host& h) {
             h.say("What is this?", {A}, Pass::kNew, true);
             h.delete_copy(0, 0);
             h.say("Why?", {}, Pass::kNew);
             h.edit_last("How?", Pass::kNew);
         }},
        {"an overwritten temporary copy, then an edit",
         [](Host& h) {
             h.say("What is this?", {A}, Pass::kNew, true);
             h.overwrite_copy(0, 0, B);
             h.say("Why?", {}, Pass::kNew);
             h.edit_last("How?", Pass::kNew);
         }},
        {"a refused count, then the turn with its images",
         [](Host& h) {
             h.say("What is this?", {A}, Pass::kNew);
             h.say("And this?", {C}, Pass::kNew);
             h.miscount();
             h.say("Compare.", {}, Pass::kNew);
         }},
        // The text both conversations share ends inside the old placeholder: no image kept.
        {"a picture's marker edited into text that begins like it",
         [](Host& h) {
             h.say("What is this?", {A}, Pass::kNew);
             h.rewrite_last(kPictureBegin + std::string(kPicture).substr(0, 5) + "nic|> What is this?", {}, Pass::kNew);
             h.say("And this?", {B}, Pass::kNew);
         }},
        {"a picture replaced by the same pixels on its side",
         [](Host& h) {
             h.say("What is this?", {kGreyWide}, Pass::kNew);
             h.replace(0, 0, kGreyTall);
         }},
    };
    std::vector<std::string> pool = pool_;
    ASSERT_EQ(pool.size(), size_t(kGreyWide));
    pool.push_back(grey_wide_);
    pool.push_back(grey_tall_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host h(*vlm_, *fresh_, pool, copies_);
        h.reset();
        NoLog quiet;
        c.act(h);
    }
}

// A seeded run of a few hundred host actions in the same form.
TEST_F(ConversationImages, RandomizedConversation) {
    std::mt19937 rng(20261213);
    auto pick = [&](size_t n) { return static_cast<size_t>(std::uniform_int_distribution<size_t>(0, n - 1)(rng)); };
    const char* words[] = {"What is this?", "And this?", "Why?", "Compare.", "More.", "Describe it."};
    Host h = host();
    h.reset();
    NoLog quiet;
    for (int step = 0; step < 300 && !testing::Test::HasFailure(); step++) {
        SCOPED_TRACE("step " + std::to_string(step));
        const Pass pass = pick(2) == 0 ? Pass::kNew : Pass::kEvery;
        const std::vector<HostTurn>& turns = h.turns();
        const size_t action = turns.empty() || turns.size() > 3 ? (turns.empty() ? 0 : 8) : pick(8);
        switch (action) {
            case 0:
            case 1: {
                // Every picture is encoded again by each fresh answer: few per conversation.
                const size_t counts[] = {0, 0, 0, 1, 1, 2};
                std::vector<int> pictures(counts[pick(std::size(counts))]);
                for (int& p : pictures) p = static_cast<int>(pick(h.pool_size()));
                h.say(words[pick(std::size(words))], pictures, pass, pick(2) == 0);
                break;
            }
            case 2: {
                const char* word = words[pick(std::size(words))];
                if (word != turns.back().text) h.edit_last(word, pass);
                break;
            }
            case 3: {
                std::vector<std::pair<size_t, size_t>> slots;
                for (size_t t = 0; t < turns.size(); t++) {
                    for (size_t s = 0; s < turns[t].shown.size(); s++) slots.push_back({t, s});
                }
                if (slots.empty()) break;
                const auto [t, s] = slots[pick(slots.size())];
                const int picture = static_cast<int>(pick(h.pool_size()));
                if (picture != turns[t].shown[s].picture) h.replace(t, s, picture);
                break;
            }
            case 4: {
                for (size_t t = 0; t < turns.size(); t++) {
                    for (size_t s = 0; s < turns[t].shown.size(); s++) {
                        if (turns[t].shown[s].copy.empty() || pick(2) == 0) continue;
                        if (pick(2) == 0) {
                            h.delete_copy(t, s);
                        } else {
                            h.overwrite_copy(t, s, static_cast<int>(pick(h.pool_size())));
                        }
                    }
                }
                h.edit_last(turns.back().text + " Again.", Pass::kNew);
                break;
            }
            case 5:
                h.extend_reply("xyz", pass);
                break;
            case 6:
                h.resend(pass);
                break;
            case 7:
                h.miscount();
                break;
            default:
                h.reset();
                break;
        }
    }
    EXPECT_GT(h.sends(), 150);
}
