// The move and the shares as the settings page reaches them.

#include "admin/move_desk.h"
#include "relocate/relocate.h"
#include "share/share.h"

namespace ostrel::relocate {

namespace {

// Every method hands its call to a function of this namespace or of share, and the class has no
// fields, so one Desk is as good as another. What lasts between calls lives in the process-wide
// move slot, the removal flag and the move record found through home.
class Desk final : public admin::MoveDesk {
public:
    std::optional<MoveProgress> progress() const override {
        // The shared pointer taken here keeps the handle alive even if the slot is emptied while
        // the words are being made.
        auto h = current_move();
        if (!h) return std::nullopt;
        return move_phase_words(*h);
    }
    bool cancel() override {
        auto h = current_move();
        // False when no move is under way, otherwise what the handle answers.
        return h && h->ask_cancel();
    }
    Worded<void> start(admin::MoveStart s) override {
        return start_move(std::move(s));
    }
    PlaceCheck check_place(const fs::path& root, std::string_view target,
                           const std::optional<ShareSignIn>& sign_in) const override {
        return check_new_place(root, target, sign_in);
    }
    Worded<fs::path> remove_leftover(const fs::path& home, const fs::path& root) override {
        auto left = remove_move_leftover(home, root);
        if (!left) return tl::unexpected(left.error());
        // The path comes back while the folder may still be there: the removal runs on its own
        // thread, and removal_under_way tells when it has ended.
        return left->path;
    }
    // The qualification is needed: the bare name would find this member and call itself without
    // end.
    bool removal_under_way() const override { return relocate::removal_under_way(); }
    std::optional<Record> record(const fs::path& home) const override { return read_move_record(home); }

    std::optional<std::string> share_of(std::string_view path) const override { return share::share_of_path(path); }
    std::optional<admin::KeptShareSignIn> kept_sign_in(std::string_view s) const override {
        auto kept = share::kept_sign_in(s);
        if (!kept) return std::nullopt;
        // Only these three fields go on to the page.
        return admin::KeptShareSignIn{kept->share, kept->user, kept->set};
    }
    std::optional<ShareTrouble> trouble(std::string_view s) const override { return share::share_trouble(s); }
    Worded<void> keep_sign_in(const std::string& s, const ShareSignIn& sign_in) override {
        return share::keep_sign_in(s, sign_in);
    }
    Worded<void> connect(const std::string& s, const ShareSignIn& sign_in) override {
        auto connected = share::connect_share(s, sign_in);
        if (!connected) return tl::unexpected(connected.error().sentence);
        return {};
    }
    void disconnect(const std::string& s) override { (void)share::cancel_share_connection(s, true); }
    std::optional<Worded<ShareSignIn>> kept_unsealed(std::string_view s) const override {
        return share::kept_sign_in_unsealed(s);
    }
};

}  // namespace

std::shared_ptr<admin::MoveDesk> move_desk() { return std::make_shared<Desk>(); }

}  // namespace ostrel::relocate
