// The settings page's body: one form of every setting with the file's value, the value in
// effect and its origin; then the certificate, running unattended, a test message and the
// button that starts the store again. Secrets are never drawn: a password input shows only
// whether the file holds one.

#include "dashboard/settings.h"
#include "text/html.h"
#include "text/unicode.h"

namespace ostrel::dashboard {

using text::escape_html;

namespace {

// Draws the control for one setting from the value in the file, not the one in effect, so that
// saving an untouched form does not copy defaults or command-line values into the file. Names and
// values are escaped because they stand inside attributes.
std::string input_of(const SettingRow& row, const std::string& key, const std::string& in_file) {
    std::string k = escape_html(key);
    switch (row.kind) {
        case SettingKind::WholeNumber:
            return "<input type=\"number\" name=\"" + k + "\" id=\"" + k + "\" value=\"" + escape_html(in_file) +
                   "\" placeholder=\"(default)\">";
        case SettingKind::TrueFalse: {
            auto sel = [&](bool on) { return on ? std::string(" selected") : std::string(); };
            // The first option posts an empty value, which keeps "not given in the file" apart
            // from an explicit false.
            return "<select name=\"" + k + "\" id=\"" + k + "\"><option value=\"\"" + sel(in_file.empty()) +
                   ">(default)</option><option value=\"true\"" + sel(in_file == "true") +
                   ">true</option><option value=\"false\"" + sel(in_file == "false") + ">false</option></select>";
        }
        case SettingKind::Password:
            // No value attribute is written, so the secret does not reach the page. An empty field
            // and a stored password differ only in the placeholder.
            return "<input type=\"password\" name=\"" + k + "\" id=\"" + k + "\" placeholder=\"" +
                   (in_file.empty() ? "(none)" : "(set - type to change)") +
                   "\" size=\"40\" autocomplete=\"new-password\">";
        case SettingKind::Days: {
            // Trimmed first, so a value of nothing but spaces also counts as blank and ticks the
            // box for "mon".
            std::string_view typed = text::trim(in_file);
            auto days = schedule::parse_days(typed.empty() ? std::string_view("mon") : typed);
            // A text that parse_days rejects still draws the boxes, from this fixed set, instead
            // of failing the page.
            schedule::DaySet set = days ? *days : schedule::DaySet{2};
            // Browsers do not post unticked boxes. The hidden field is posted regardless, so the
            // receiver can tell a form with every day unticked from one without these boxes.
            return "<input type=\"hidden\" name=\"" + k + ".form\" value=\"1\">" + weekday_checkboxes(key + ".", set);
        }
        // Both kinds share the plain text input after the switch. Naming them, with no default
        // case, lets the compiler warn when a new kind is added and not handled.
        case SettingKind::Text:
        case SettingKind::Path:
            break;
    }
    return "<input type=\"text\" name=\"" + k + "\" id=\"" + k + "\" value=\"" + escape_html(in_file) +
           "\" placeholder=\"(default)\" size=\"40\">";
}

// One table row of four cells: the name with its help, the control, the value in effect with its
// origin, and a note on when a change applies.
std::string row_html(const SettingsPageInput& in, const SettingRow& row) {
    std::string key = row.full_key();
    // Without a document the field is drawn blank, whatever value is in effect.
    std::string in_file = in.doc ? setting_value_text(*in.doc, row.section, row.key) : std::string();
    // Shown blank, a key not in the file would be saved blank, which for this key means more.
    if (auto absent = blank_key_default(key); absent && in.doc && !in.doc->value_text(row.section, row.key))
        in_file = std::string(*absent);
    // Points into the caller's vector, which outlives this call. It stays null when there is no
    // list or no entry for the key, and the third cell is then left empty.
    const config::ShownSetting* shown = nullptr;
    if (in.shown)
        for (const auto& s : *in.shown)
            if (s.key == key) shown = &s;

    std::string out = "<tr><td><label for=\"" + key + "\">" + escape_html(key) + "</label><div class=\"help\">" +
                      escape_html(row.help) + "</div>";
    // root_share is HTML already, with its parts escaped; escaping it again would show its tags as
    // text.
    if (key == "store.root" && in.root_share) out += "<div class=\"help\">" + *in.root_share + "</div>";
    out += "</td><td>";
    out += input_of(row, key, in_file);
    out += "</td><td>";
    if (shown) {
        out += escape_html(shown->value);
        out += " <span class=\"origin\">(";
        out += config::origin_text(shown->origin);
        out += ")</span>";
    }
    out += "</td><td class=\"note\">";
    // Only two of the four values give a note. A setting that applies at once or at the next run
    // leaves the cell empty.
    if (row.takes_effect == TakesEffect::Restart) out += "restart";
    if (row.takes_effect == TakesEffect::NextInstall) out += "next install";
    out += "</td></tr>\n";
    return out;
}

}  // namespace

// Builds the body from top to bottom: notices about the last action, the settings form, the
// certificate, then the separate actions. It reads nothing but its input, so the handler has to
// gather everything beforehand. The notices are independent of each other, and several can appear
// together.
std::string render_settings_body(const SettingsPageInput& in) {
    std::string out;
    if (in.settings_path)
        out += "<p class=\"where\">Editing <code>" + escape_html(in.settings_path->string()) + "</code></p>\n";
    else
        out += "<p class=\"warn\">The store was started without a settings file, so there is nothing to edit.  Run "
               "<code>ostrel-store config init</code>, which writes one at <code>" +
               escape_html(in.default_path.string()) + "</code>, and start the store again.</p>\n";
    if (in.error) out += "<p class=\"warn\">Not saved: " + escape_html(*in.error) + "</p>\n";
    if (in.ok) out += "<p class=\"good\">" + escape_html(*in.ok) + "</p>\n";
    // Comparing an optional with 1 is false when it is empty, so the notice needs a value of
    // exactly 1. The restart remark sits inside it and does not appear without "Saved."
    if (in.saved == 1) {
        out += "<p class=\"good\">Saved.";
        if (in.restart == 1)
            out += "  Some of what changed takes effect only when the store is started again - the button at the foot "
                   "of the page does that.";
        out += "</p>\n";
    }
    if (in.certificate_remade)
        out += "<p class=\"warn\">A new certificate has been made.  It is served once the store is started again, and "
               "every computer signed in here then has to sign in again and confirm the new fingerprint.</p>\n";
    if (in.certificate_served_now)
        out += "<p class=\"warn\">A new certificate has been made, and the store serves it from now on: every computer "
               "signed in here has to sign in again and confirm the new fingerprint.</p>\n";
    if (in.restart_asked)
        out += "<p class=\"warn\">The store is stopping to start again.  <a href=\"/\">Reload</a> in a few "
               "seconds.</p>\n";
    // The form below is still drawn after a read error, with the values in effect where they are
    // known.
    if (in.read_error) out += "<p class=\"warn\">The file could not be read: " + escape_html(*in.read_error) + "</p>\n";

    out += "<form method=\"post\" action=\"/save\">\n";
    // The sections set the order on the page, and each pass picks its own rows from the whole
    // table. A row whose section is not among them would not be drawn, so a new section has to be
    // added to settings_sections as well.
    for (const auto& sec : settings_sections()) {
        out += "<h2>" + std::string(sec.title) + "</h2>\n";
        out += "<p class=\"applies\">" + std::string(sec.applies) + "</p>\n";
        out += "<table>\n";
        out += "<tr><th>Setting</th><th>In the file</th><th>In effect now</th><th></th></tr>\n";
        for (const auto& row : settings_table())
            if (row.section == sec.section) out += row_html(in, row);
        // This field is not a row of settings_table, since what is typed is not what is stored, so
        // it is added by hand at the end of its section. It is always drawn empty.
        if (sec.section == "admin")
            out += "<tr><td><label for=\"admin.new_password\">new password</label><div class=\"help\">For this page.  "
                   "Blank leaves it as it is; the hash is what is written.</div></td><td><input type=\"password\" "
                   "name=\"admin.new_password\" id=\"admin.new_password\" size=\"40\" "
                   "autocomplete=\"new-password\"></td><td></td><td></td></tr>\n";
        out += "</table>\n";
    }
    // Without a readable document there is nothing to edit, so the fields appear but the button
    // does not.
    if (in.doc) out += "<p><button type=\"submit\">Save to the file</button></p>\n";
    out += "</form>\n";

    // A store with plain HTTP or a named certificate has no fingerprint here, and the whole
    // section goes, including the button that makes a new certificate.
    if (in.fingerprint) {
        out += "<h2>Certificate</h2>\n";
        out += "<p>This store serves a certificate it made itself.  Its fingerprint, which a computer signing in is "
               "asked to confirm, is:</p>\n";
        // Two fingerprints are shown only between making a certificate and the next start, and
        // only when the served one is known. In every other case the single fingerprint is shown
        // alone.
        if (in.certificate_remade && in.fingerprint_served) {
            // Until the start, a person reading the fingerprint out must give the one served.
            out += "<p>Served now, until the store is started again: <code>" + escape_html(*in.fingerprint_served) +
                   "</code></p>\n";
            out += "<p>Served from the next start: <code>" + escape_html(*in.fingerprint) + "</code></p>\n";
        } else {
            out += "<p><code>" + escape_html(*in.fingerprint) + "</code></p>\n";
        }
        out += "<p>Making a new one is what to do if the key may have been copied, or before the certificate's own "
               "date runs out.  <b>Every computer signed in to this store will then refuse it as changed, and its "
               "backups will fail with a notification, until the person signs in again and confirms the new "
               "fingerprint.</b>  Nothing else is lost: enrollments, keys and backups all stay.  The old certificate "
               "and key are kept beside the new ones, dated, in case this was a mistake.  ";
        out += in.certificate_taken_up && !in.certificate_remade
                   ? "The new certificate is served from the moment it is made.</p>\n"
                   : "The new certificate is served once the store is started again.</p>\n";
        // A form of its own, placed after the settings form has closed, because HTML forms cannot
        // be nested. Dismissing the question makes the handler return false, which stops the
        // browser from posting.
        out += "<form method=\"post\" action=\"/certificate\"" + text::inline_handler("onsubmit", "return confirm('Make a new certificate?  "
               "Every computer signed in here will have to sign in again and confirm the new fingerprint.')") + "><button "
               "type=\"submit\" class=\"restart\">Make a new certificate</button></form>\n";
    }
    // Inserted as it is, so whoever draws this section must have escaped its contents.
    out += in.unattended_html;
    out += "<h2>A test message</h2>\n";
    out += "<p class=\"applies\">Sent now, with the mail settings as the file has them - save first.</p>\n";
    // This form posts nothing but the address. Changes typed above and not yet saved therefore
    // play no part in the test, which is why the text says to save first.
    out += "<form method=\"post\" action=\"/mail/test\"><p><label for=\"test-to\">To</label> <input type=\"text\" "
           "name=\"to\" id=\"test-to\" size=\"32\" placeholder=\"the operator&#39;s address\"> <button "
           "type=\"submit\">Send a test message</button></p></form>\n";
    out += "<h2>Starting again</h2>\n";
    out += "<p>Settings marked <i>restart</i> take effect only when the store is started again.  This stops the "
           "store, finishing what is in flight first; the service manager starts it again in a few seconds.  From a "
           "console, start it again yourself.</p>\n";
    // Asks before posting in the same way as the certificate form. The request carries no
    // settings, so edits not yet saved are not taken along into the restart.
    out += "<form method=\"post\" action=\"/restart\"" + text::inline_handler("onsubmit", "return confirm('Stop the store and start it again "
           "with the settings in the file?')") + "><button type=\"submit\" class=\"restart\">Start the store "
           "again</button></form>\n";
    out += "<p class=\"foot\">The command line overrides the file, and <code>ostrel-store config show</code> says "
           "what each setting came from.</p>\n";
    return out;
}

}  // namespace ostrel::dashboard
