// The Wording section of the Notifications page: one folding editor per kind of mail.

#include "dashboard/settings.h"
#include "text/html.h"
#include "wording/wording.h"

namespace ostrel::dashboard {

using text::escape_html;

namespace {

// One placeholder and its explanation. The word is stored without braces, which
// render_wording_section adds; it also puts the word in the page unescaped, so it must hold no
// character special to HTML. The meaning is escaped there and may hold quotes.
struct Word {
    std::string_view word, meaning;
};
// What the page says about one kind of mail. The views point at string literals, which last as
// long as the program; text built at run time would need an owner elsewhere.
struct KindText {
    std::string_view title, what;
    // A vector because the kinds differ in how many words they take: six for a notification, three
    // for the operator's letter. The page lists them in this order.
    std::vector<Word> words;
};

// Entries are found by the numeric value of MailKind, so their order must follow that enum. Two
// entries swapped would still compile and put one kind's title and words over another's editor.
const std::array<KindText, wording::kMailKindCount>& kind_texts() {
    // Built once, on the first call, since the vectors allocate; the reference handed out stays
    // good afterwards.
    static const std::array<KindText, wording::kMailKindCount> kTexts{{
        {"A notification",
         "The frame around every event ticked above: the subject line and what goes before and after the event's own "
         "words.",
         {{"store", "the store's name"},
          {"title", "the event - Root missing, Computer updated"},
          {"subject", "what it is about - the computer, the account, the folder"},
          {"about", "the title and the subject together, or the title alone when there is no subject"},
          {"detail", "the event's own words"},
          {"when", "when it happened"}}},
        {"An account's letter",
         "The letter an account asked for in Ostrel's account screen, with the report of its computers in the middle.",
         {{"store", "the store's name"},
          {"account", "the account's name"},
          {"date", "the day the report was written, in words"},
          {"standing", "\"all well\", or how many things need attention"},
          {"report",
           "what needs attention, the storage and the computers by group - the part that cannot be reworded, and a "
           "table in the HTML copy"},
          {"frequency",
           "how often the letter comes: on the store's schedule and what that is, the account's own days, or only "
           "when something needs attention"}}},
        {"The store's letter to the operator",
         "The letter the operator gets on the store's schedule - the days and hour under Letters on the settings page "
         "- with the dashboard's figures and every account's computers in the middle.",
         {{"store", "the store's name"},
          {"standing", "\"all well\" with the totals, or how many things need attention"},
          {"report",
           "what needs attention, the dashboard's figures and every account's computers by group - a table in the "
           "HTML copy"}}},
        {"A computer backed up",
         "Sent to the person at a computer who asked, in Ostrel's account screen, to hear after every backup.",
         {{"store", "the store's name"},
          {"computer", "the computer's name"},
          {"files", "how many files the backup holds - \"312 files\""},
          {"archive", "the archive it went into"},
          {"account", "the account the computer is on"}}},
        {"A computer has not backed up for a day",
         "Sent once a day to the person at a computer who asked to hear when it goes a day without backing up.",
         {{"store", "the store's name"},
          {"computer", "the computer's name"},
          {"since", "\"Its last backup was ...\", or \"It has never backed up.\""}}},
        {"A welcome letter to a new account",
         "Sent from the Accounts page to the person an account was made for, when adding it or from its row: how to "
         "sign a computer in - the store's address, the account's name, where Ostrel comes from, the certificate to "
         "expect.  Never the password; how that reaches them is worded here.",
         {{"store", "the store's name"},
          {"address", "the store's public address, as typed in Ostrel's sign-in screen - from the settings page"},
          {"account", "the account's name, which is the address this goes to"},
          {"certificate",
           "a paragraph with the fingerprint to compare when Ostrel asks about the certificate, or nothing when the "
           "certificate is from an authority"},
          {"operator", "the operator's address under [mail], or \"whoever runs the store\""}}},
    }};
    return kTexts;
}

}  // namespace

// The value is used as an index without a check, so it must lie below kMailKindCount. The title
// comes back as plain text, to be escaped by whoever puts it in a page.
std::string_view mail_kind_title(wording::MailKind kind) { return kind_texts()[static_cast<std::size_t>(kind)].title; }

// The name in open is compared with wording::kind_name, and the kind that matches is drawn
// unfolded; with nothing given, or a name no kind has, every editor starts folded.
std::string render_wording_section(const std::optional<std::string>& open) {
    std::string out = "<h2 id=\"wording\">Wording</h2>\n";
    // The folder is optional, and its absence changes this paragraph alone: the editors below are
    // drawn either way. The path is escaped because a folder's name may hold an ampersand or an
    // angle bracket.
    if (auto folder = wording::wording_folder())
        out += "<p>The words around what is sent.  Each is a file in <code>" + escape_html(folder->string()) +
               "</code>, written with the store's own wording when the store starts and read whenever something is "
               "sent, so it can be edited here or there - and emptied, or put back from here, to have the store's own "
               "again.  The first line is the subject.  Words in braces are filled in when it is sent; each kind lists "
               "its own.  What a message is about - which computer, what went wrong - is written where it happens "
               "and cannot be reworded here.  The test above goes out with the notification's wording.</p>\n";
    else
        out += "<p>The store has no home folder, so the wording is its own and cannot be changed here.</p>\n";

    for (auto kind : wording::all_kinds()) {
        const KindText& t = kind_texts()[static_cast<std::size_t>(kind)];
        // This name is used twice, to match open above the fold and as the hidden "which" field
        // that tells the handlers whose wording was posted.
        std::string_view name = wording::kind_name(kind);
        // True while the built-in wording is in use; it then leaves out the "in the operator's
        // words" mark and disables the button that would put that wording back.
        bool own = wording::wording_is_builtin(kind);
        out += "<details";
        if (open && *open == name) out += " open";
        out += "><summary><b>" + escape_html(t.title) + "</b>";
        if (!own) out += " <span class=\"help\">- in the operator's words</span>";
        out += "</summary>\n<p class=\"help\">" + escape_html(t.what) + "</p>\n<p class=\"help\">";
        bool first = true;
        for (const auto& w : t.words) {
            // Puts the separator between entries and not before the first, giving "{store} the
            // store's name; {computer} the computer's name".
            if (!first) out += "; ";
            first = false;
            out += "<code>{" + std::string(w.word) + "}</code> " + escape_html(w.meaning);
        }
        out += "</p>\n";
        // One form serves both buttons: Save posts to the form's action, while the second button's
        // formaction sends the same fields to the reset address. The wording is escaped so that a
        // closing textarea tag typed into it cannot end the box early.
        out += "<form method=\"post\" action=\"/notifications/wording\"><input type=\"hidden\" name=\"which\" value=\"" +
               std::string(name) + "\"><p><textarea name=\"text\" rows=\"12\" cols=\"100\" spellcheck=\"false\">" +
               escape_html(wording::read_wording(kind)) +
               "</textarea></p><p><button type=\"submit\">Save</button> <button type=\"submit\" "
               "formaction=\"/notifications/wording/reset\" class=\"link\"" +
               (own ? " disabled" : "") + ">Back to the store's own wording</button></p></form>\n</details>\n";
    }
    return out;
}

}  // namespace ostrel::dashboard
