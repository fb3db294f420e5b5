#include "config/default_file.h"

#include <algorithm>
#include <initializer_list>
#include <ostream>
#include <system_error>

#include "config/effective.h"
#include "config/notify_choices.h"
#include "platform/files.h"
#include "text/quote.h"
#include "text/unicode.h"

namespace ostrel::resources {
std::string_view settings_file_template();
}

namespace ostrel::config {

namespace {

std::string_view default_base(Flavour f) {
    return f == Flavour::windows ? "C:\\OstrelStore" : "/var/lib/ostrel";
}

char separator(Flavour f) { return f == Flavour::windows ? '\\' : '/'; }

// The base, the flavour's separator and a name; a base that already ends in a separator
// does not get a second one.
std::string joined(std::string_view base, std::string_view name, Flavour f) {
    std::string out(base);
    if (out.empty() || (out.back() != separator(f) && out.back() != '/')) out += separator(f);
    out += name;
    return out;
}

std::string base_text(const std::optional<fs::path>& base, Flavour f) {
    return base ? base->string() : std::string(default_base(f));
}

// The template with each "{{name}}" mark replaced by its value, in one pass over the
// template alone: a value that itself holds such a mark (a base folder can be called
// anything) is written as it is.
std::string filled(std::string_view tmpl,
                   std::initializer_list<std::pair<std::string_view, std::string>> values) {
    std::string out;
    for (std::size_t at = 0; at < tmpl.size();) {
        std::size_t open = tmpl.find("{{", at);
        std::size_t close = open == std::string_view::npos ? open : tmpl.find("}}", open + 2);
        if (close == std::string_view::npos) {
            out += tmpl.substr(at);
            break;
        }
        std::string_view name = tmpl.substr(open + 2, close - open - 2);
        auto v = std::find_if(values.begin(), values.end(),
                              [&](const auto& nv) { return nv.first == name; });
        out += tmpl.substr(at, open - at);
        if (v != values.end()) {
            out += v->second;
        } else {
            out += tmpl.substr(open, close + 2 - open);
        }
        at = close + 2;
    }
    return out;
}

std::string reason_of(const std::error_code& ec) { return ec.message(); }

}  // namespace

std::vector<fs::path> default_folders(const std::optional<fs::path>& base, Flavour flavour) {
    std::string b = base_text(base, flavour);
    std::vector<fs::path> out;
    for (std::string_view name : {"data", "logs", "outbox", "tasks"})
        out.emplace_back(joined(b, name, flavour));
    return out;
}

fs::path default_accounts_path(const std::optional<fs::path>& base, Flavour flavour) {
    if (base) return joined(base->string(), "accounts.json", flavour);
    return flavour == Flavour::windows ? "C:\\OstrelStore\\accounts.json" : "/etc/ostrel/accounts.json";
}

std::string settings_template(const std::optional<fs::path>& base, Flavour flavour) {
    std::string b = base_text(base, flavour);
    bool windows = flavour == Flavour::windows;
    // The section ends with a line break, and the line after the mark adds the blank line.
    return filled(
        resources::settings_file_template(),
        {{"root", joined(b, "data", flavour)},
         {"accounts", default_accounts_path(base, flavour).string()},
         {"log_dir", joined(b, "logs", flavour)},
         {"outbox", joined(b, "outbox", flavour)},
         {"cert", windows ? "C:\\OstrelStore\\certs\\fullchain.pem"
                          : "/etc/letsencrypt/live/backup.example.com/fullchain.pem"},
         {"key", windows ? "C:\\OstrelStore\\certs\\privkey.pem"
                         : "/etc/letsencrypt/live/backup.example.com/privkey.pem"},
         {"from", std::string(kDefaultFrom)},
         {"feed", std::string(kDefaultFeed)},
         {"notify", notify_section_text()}});
}

Result<void> init_settings_file(const fs::path& path, bool force,
                                const std::optional<fs::path>& base, std::ostream& problems) {
    if (base) {
        // Every path is written between single quotes; a base that would break out of them,
        // or put a line break or other control character into the file, is refused.
        std::string b = base->string();
        if (b.find('\'') != std::string::npos)
            return fail(b + " has a ' in it, which a path in the settings file cannot hold.  Put "
                            "the exe somewhere without one.");
        if (!text::is_valid_utf8(b) || text::has_control_character(b))
            return fail(text::quote(b) +
                        " has a line break or another control character in it, or is not UTF-8 "
                        "text, which a path in the settings file cannot hold.  Put the exe "
                        "somewhere without one.");
    }
    Flavour flavour = native_flavour();
    return write_new_settings_file(path, force, settings_template(base, flavour),
                                   default_folders(base, flavour),
                                   default_accounts_path(base, flavour), problems);
}

Result<void> write_new_settings_file(const fs::path& path, bool force, const std::string& text,
                                     const std::vector<fs::path>& folders,
                                     const fs::path& accounts, std::ostream& problems) {
    auto there = [](const fs::path& p) {
        auto status = platform::status(p);
        return status && status->kind != platform::FileKind::none;
    };
    // Something whose details cannot be read counts as free.
    if (there(path) && !force)
        return fail(path.string() +
                    " is already there.  Edit it, or pass --force to write it over with the "
                    "defaults.");

    if (fs::path folder = path.parent_path(); !folder.empty()) {
        if (auto made = platform::make_folders(folder); !made) {
            Error e("making " + folder.string());
            e.caused_by(reason_of(made.error()));
            return tl::unexpected(std::move(e));
        }
    }
    // The file may come to hold the mail password: a new one is made for its owner alone,
    // and one written over keeps its mode.
    auto written = [&]() -> platform::IoResult<void> {
        auto f = platform::File::create_truncate(path, 0600);
        if (!f) return tl::unexpected(f.error());
        if (auto w = f->write_all(text); !w) return w;
        if (auto s = f->sync(); !s) return s;
        return f->close();
    }();
    if (!written) {
        Error e("writing " + path.string());
        e.caused_by(reason_of(written.error()));
        return tl::unexpected(std::move(e));
    }

    for (const auto& folder : folders) {
        if (auto made = platform::make_folders(folder); !made)
            problems << "could not make " << folder.string() << ": " << reason_of(made.error()) << "\n";
    }

    if (there(accounts)) return {};
    if (fs::path folder = accounts.parent_path(); !folder.empty())
        (void)platform::make_folders(folder);  // a failure shows in the write below
    // The credentials file comes to hold password hashes: made for its owner alone.
    if (auto w = platform::create_new_file(accounts, kEmptyAccountsFile, true, 0600); !w)
        problems << "could not write " << accounts.string() << ": " << reason_of(w.error()) << "\n";
    return {};
}

}  // namespace ostrel::config
