/*
 * Wraps a caller's change to the settings file in a read, edit, check and replace sequence.
 * edit_settings_file parses the file, runs the callback on the document and checks the resulting
 * text, then hands it to write_settings_file for the disk work. Nothing is written until both the
 * callback and the check have passed.
 */
#include "config/edit_file.h"

#include "config/settings_file.h"
#include "platform/files.h"

namespace ostrel::config {

namespace {

tl::unexpected<Error> io_failure(std::string context, const std::error_code& ec) {
    Error e(std::move(context));
    e.caused_by(ec.message());
    return tl::unexpected(std::move(e));
}

}  // namespace

// Only the last extension changes, so the part file stays in the same folder and the rename need
// not cross filesystems.
fs::path conf_part_path(const fs::path& path) {
    fs::path temp = path;
    temp.replace_extension("conf.part");
    return temp;
}

Result<void> write_settings_file(const fs::path& path, std::string_view text) {
    // The old file's mode and owner go over to the new one: it can hold the mail password.
    fs::path temp = conf_part_path(path);
    if (auto w = platform::write_replacement(temp, path, text, 0600); !w)
        return io_failure("writing " + temp.string(), w.error());
    if (auto r = platform::rename_over(temp, path); !r)
        return io_failure("replacing " + path.string(), r.error());
    (void)platform::sync_parent(path);
    return {};
}

Result<void> edit_settings_file(const fs::path& path,
                                const std::function<Result<void>(TomlDocument&)>& edit) {
    auto text = platform::read_file(path);
    if (!text) return io_failure("reading " + path.string(), text.error());
    auto doc = TomlDocument::parse(std::move(*text));
    if (!doc) return fail(path.string() + " is not a settings file: " + doc.error().message());
    if (auto r = edit(*doc); !r) return r;
    // The edited text is read afresh as settings, because a document that is still valid TOML can
    // hold a value the store refuses.
    if (auto checked = parse_settings_file(doc->text()); !checked)
        return fail("the file would not be one the store accepts: " + checked.error().message());
    return write_settings_file(path, doc->text());
}

Result<void> write_provisioning_key_hash(const fs::path& path, std::string_view hash) {
    return edit_settings_file(path, [&](TomlDocument& doc) {
        return doc.set("admin", "provisioning_key_sha256", TomlValue::string(hash));
    });
}

}  // namespace ostrel::config
