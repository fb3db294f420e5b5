// `service update` on a real folder: a release ZIP made here with libzip holding a program that
// answers --version, the running program a file of its own, the service manager the recording
// fake.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "crypto/crypto.h"
#include "feed/feed.h"
#include "json/json.h"
#include "platform/programs.h"
#include "platform/services_fake.h"
#include "records/update_request.h"
#include "support/temp_dir.h"
#include "support/zip_file.h"
#include "unattended/unattended.h"
#include "upgrade/upgrade.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using platform::FakeServiceManager;
using platform::RunState;
using namespace std::chrono_literals;

using test::make_zip;
using test::program_saying;

// Builds a throwaway store on disk for the update tests: a home with a releases folder, a program
// that answers 0.2.22, and a fake service manager. A test adds a release, passes update() to
// service_update_command, then compares the returned error, the note, the bytes of the program and
// the service's state. The folder and the fake keep their state between calls, so a second update
// in one test starts from what the first left behind. Tests of a single upgrade helper do without
// it and take only a temporary folder.
struct World {
    test::TempDir dir;
    FakeServiceManager services;
    fs::path home() const { return dir / "home"; }
    fs::path releases() const { return dir / "home" / "releases"; }
    fs::path exe() const { return dir / "bin" / "ostrel-store"; }
    World() {
        fs::create_directories(releases());
        test::write_text(exe(), program_saying("ostrel-store 0.2.22"));
        fs::permissions(exe(), fs::perms(0755));
    }
    // A World starts with no service registered, so a test that expects a stop and a start has to
    // call this first. The definition points at exe(), the same path the update replaces.
    void installed(RunState state) {
        services.service = platform::ServiceDefinition{exe(), {"service", "run"}, "", "", {}, std::nullopt};
        services.state = state;
    }
    // The running version is passed in as own and not asked from the file, so a caller must change
    // it once an earlier update has replaced the program. With what left empty the command picks
    // the release itself; otherwise it can be a version such as 0.2.23 or the path of a program.
    unattended::StoreUpdate update(std::optional<std::string> what = std::nullopt, bool force = false,
                                   std::string own = "0.2.22") const {
        return unattended::StoreUpdate{home(), std::move(what), force, dir / "service-update.txt", exe(), std::move(own), std::nullopt, std::nullopt};
    }
    std::string note() const { return test::read_text(dir / "service-update.txt"); }
};

TEST(StoreUpdate, PutsTheReleaseInPlaceAndGoesBack) {
    World w;
    w.installed(RunState::running);
    const std::string fresh = program_saying("ostrel-store 0.2.23");
    // The program sits in a subfolder and its name is in capitals, so finding it must depend
    // neither on its depth in the ZIP nor on the case of its name.
    make_zip(w.releases() / "ostrel-store-0.2.23-linux-x64.zip",
             {{"ostrel-store-0.2.23/README.txt", "read me"}, {"ostrel-store-0.2.23/OSTREL-STORE", fresh}});
    std::ostringstream out;
    auto done = unattended::service_update_command(w.services, out, w.update());
    ASSERT_TRUE(done) << done.error().joined();
    EXPECT_EQ(w.note(), "updated to 0.2.23");
    EXPECT_EQ(test::read_text(w.exe()), fresh);
    // Equal bytes are not enough: without the owner's execute bit the service could not start the
    // new program.
    EXPECT_EQ(fs::status(w.exe()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    const fs::path kept = w.dir / "bin" / "ostrel-store.0.2.22";
    EXPECT_EQ(test::read_text(kept), program_saying("ostrel-store 0.2.22"));
    // The staged program is of no use once it is in place.
    EXPECT_FALSE(fs::exists(w.releases() / ".staging" / "OSTREL-STORE"));
    // The whole text is compared, which also fixes the order: the service stops before the old
    // program is moved aside, and starts only after the new one is in place.
    EXPECT_EQ(out.str(), "Putting the release 0.2.23 (ostrel-store-0.2.23-linux-x64.zip) (0.2.23) in the place of " +
                             w.exe().string() + " (0.2.22).\nOstrel Store stopped.\nThe program that was running is kept at " +
                             kept.string() + ".\nOstrel Store started.\n");
    EXPECT_EQ(w.services.state, RunState::running);
    // The version now in place is given as the running one, so the copy just kept is the only
    // earlier one listed.
    auto copies = upgrade::earlier_store_copies(w.exe(), "0.2.23");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].version, "0.2.22");

    // Back to the copy kept: not newer, so only with --force.
    auto refused = unattended::service_update_command(w.services, out, w.update(kept.string(), false, "0.2.23"));
    ASSERT_FALSE(refused);
    // The version compared is the one the file belongs to, 0.2.22, against the own version passed
    // in, 0.2.23. Had own stayed at its default, the two would be equal and this sentence would
    // differ.
    EXPECT_EQ(refused.error().message(),
              "the file " + kept.string() + " is 0.2.22, and this is 0.2.23; --force puts it in place anyway");
    // A refusal goes to the note as well as to the caller, so whoever reads only the note still
    // learns the reason.
    EXPECT_EQ(w.note(), "failed: " + refused.error().message());
    EXPECT_EQ(test::read_text(w.exe()), fresh);

    auto back = unattended::service_update_command(w.services, out, w.update(kept.string(), true, "0.2.23"));
    ASSERT_TRUE(back) << back.error().joined();
    EXPECT_EQ(test::read_text(w.exe()), program_saying("ostrel-store 0.2.22"));
    // Going back keeps the program it replaces too, named after the own version passed in, so the
    // step can be undone in turn.
    EXPECT_EQ(test::read_text(w.dir / "bin" / "ostrel-store.0.2.23"), fresh);
    EXPECT_EQ(w.note(), "updated to 0.2.22");
}

TEST(StoreUpdate, WithoutAServiceItSaysToStartItAgain) {
    World w;
    // A bare program is run as it is: it must be executable already.
    test::write_text(w.releases() / "ostrel-store-0.2.23.exe", program_saying("ostrel-store 0.2.23"));
    fs::permissions(w.releases() / "ostrel-store-0.2.23.exe", fs::perms(0755));
    std::ostringstream out;
    // Two numbers name the release whose third is 0; none here, so the version is asked in full.
    auto missing = unattended::service_update_command(w.services, out, w.update("0.2"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "there is no release 0.2 of the store in " + w.releases().string());
    auto done = unattended::service_update_command(w.services, out, w.update("0.2.23"));
    ASSERT_TRUE(done) << done.error().joined();
    // The exchange itself succeeds without a service; the note only gains the reminder, because
    // nothing was there to stop or start.
    EXPECT_EQ(w.note(), "updated to 0.2.23; start it again");
    EXPECT_NE(out.str().find("The store is not installed as a service here: start it again yourself.\n"),
              std::string::npos);
    // The empty check must come first, since back() on an empty list is undefined. Other calls to
    // the manager are allowed as long as the last one is not a start.
    EXPECT_TRUE(w.services.calls().empty() || w.services.calls().back() != "start");
}

TEST(StoreUpdate, RefusesWhatItCannotTrustOrRun) {
    World w;
    w.installed(RunState::running);
    const std::string zip = "ostrel-store-0.2.23.zip";
    // The program answers with the bare number, without the name in front. The number matches the
    // file name, yet the answer is still refused.
    make_zip(w.releases() / zip, {{"bin/ostrel-store", program_saying("0.2.23")}});
    std::ostringstream out;
    auto answered = unattended::service_update_command(w.services, out, w.update());
    ASSERT_FALSE(answered);
    // The path in the message lies in .staging: the program is unpacked there and asked for its
    // version before the one in use is touched.
    EXPECT_EQ(answered.error().message(), (w.releases() / ".staging" / "ostrel-store").string() +
                                              " does not answer as a store does: \"0.2.23\"");

    // A file that is not the one the catalog describes.
    auto listed = feed::read_releases(w.home());
    ASSERT_TRUE(listed) << listed.error();
    auto records = *listed;
    // Taken before the record is overwritten, because the message quotes the first 12 characters
    // of the real file's hash, not of the catalog's.
    const std::string actual = records[0].sha256;
    records[0].sha256 = crypto::sha256_hex("another file");
    ASSERT_TRUE(feed::write_catalog(w.releases(), records));
    auto tampered = unattended::service_update_command(w.services, out, w.update());
    ASSERT_FALSE(tampered);
    // The ZIP is still the one whose program answers wrongly, but now the hash is what is
    // reported. So the file is compared with the catalog before its program is run.
    EXPECT_EQ(tampered.error().message(),
              zip + " is not the file the manifest describes: its sha256 is " + actual.substr(0, 12));

    // A ZIP without the program, and a text that is neither a version nor a file.
    make_zip(w.releases() / "ostrel-store-0.2.24.zip", {{"readme.txt", "nothing here"}});
    auto empty = unattended::service_update_command(w.services, out, w.update("0.2.24"));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), (w.releases() / "ostrel-store-0.2.24.zip").string() + " holds no ostrel-store program");
    // The quote and the option inside the text stay part of one value: it is looked up whole as a
    // version, repeated in the message, and does not switch force on.
    auto word = unattended::service_update_command(w.services, out, w.update("1.2.3.x\" --force"));
    ASSERT_FALSE(word);
    EXPECT_EQ(word.error().message(), "there is no release 1.2.3.x\" --force of the store in " + w.releases().string());
    // Checked once after four refusals: none of them replaced the program or left the service
    // stopped.
    EXPECT_EQ(test::read_text(w.exe()), program_saying("ostrel-store 0.2.22"));
    EXPECT_EQ(w.services.state, RunState::running);
}

TEST(StoreUpdate, AStoreThatMayNotManageItsUnitSaysWhyAndChangesNothing) {
    World w;
    w.installed(RunState::running);
    // Makes the fake refuse to manage the service, so the update fails at its first step that
    // changes anything, the stop.
    w.services.manage = false;
    make_zip(w.releases() / "ostrel-store-0.2.23.zip", {{"ostrel-store", program_saying("ostrel-store 0.2.23")}});
    std::ostringstream out;
    auto done = unattended::service_update_command(w.services, out, w.update());
    ASSERT_FALSE(done);
    EXPECT_TRUE(w.note().starts_with("failed: stopping the service - only root may stop")) << w.note();
    // Stopping comes before the exchange, so a stop that is refused leaves the old program in
    // place and running.
    EXPECT_EQ(test::read_text(w.exe()), program_saying("ostrel-store 0.2.22"));
    EXPECT_EQ(w.services.state, RunState::running);
}

// A candidate that never answers is killed, with the program it started, reaped, and refused
// in a sentence; the limit is short here and 30 s in use.
TEST(StoreUpdate, ACandidateThatHangsIsStoppedAndRefused) {
    test::TempDir dir;
    const fs::path program = dir / "ostrel-store";
    // The script writes its own process id, starts a sleep in the background, writes that id too,
    // and then waits on it. This gives a parent and a child that both outlive the limit, with both
    // ids on disk to check afterwards.
    test::write_text(program, "#!/bin/sh\necho $$ > '" + (dir / "program.pid").string() + "'\nsleep 600 &\necho $! > '" +
                                  (dir / "child.pid").string() + "'\nwait\n");
    fs::permissions(program, fs::perms(0755));
    // Two seconds leave the script time to write both ids before it is stopped; a much shorter
    // limit could end it first and leave the files empty.
    auto answered = upgrade::ask_release_version(program, std::chrono::milliseconds(2000));
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), program.string() + " did not answer --version within 2 seconds and was stopped");
    for (const char* file : {"program.pid", "child.pid"}) {
        const std::string pid = test::read_text(dir / file);
        // An empty text would make std::stoul throw below, so this stops the test with a readable
        // reason instead.
        ASSERT_FALSE(pid.empty()) << "the program had not written " << file << " within its time";
        // The program itself is reaped already; what it started goes to init to be reaped.
        EXPECT_TRUE(platform::wait_process_gone(static_cast<unsigned>(std::stoul(pid)),
                                                file == std::string("program.pid") ? 0s : 10s))
            << file << " " << pid;
    }
}

TEST(StoreUpdate, EarlierCopiesBesideTheProgram) {
    test::TempDir dir;
    const fs::path exe = dir / "ostrel-store.exe";
    // Only 0.2.21 and 0.2.20 should be found. The others are the program itself, the running
    // version 0.2.22, a name whose middle is no version, and one that lacks the .exe ending of the
    // program.
    for (const char* name : {"ostrel-store.exe", "ostrel-store.0.2.21.exe", "ostrel-store.0.2.20.exe",
                             "ostrel-store.0.2.22.exe", "ostrel-store.word.exe", "ostrel-store.0.2.19"})
        test::write_text(dir / name, "x");
    // A folder and a link with fitting names: neither is a regular file of its own, so neither
    // counts as a copy, even though the link leads to one that does.
    fs::create_directories(dir / "ostrel-store.0.2.18.exe");
    fs::create_symlink(dir / "ostrel-store.0.2.21.exe", dir / "ostrel-store.0.2.17.exe");
    auto copies = upgrade::earlier_store_copies(exe, "0.2.22");
    ASSERT_EQ(copies.size(), 2u);
    // The order is part of the result: the newest copy comes first.
    EXPECT_EQ(copies[0].version, "0.2.21");
    EXPECT_EQ(copies[1].version, "0.2.20");
    EXPECT_EQ(upgrade::find_earlier_copy(copies, "0.2.20")->path, dir / "ostrel-store.0.2.20.exe");
    // The running version is not found because the listing left it out, although a file with that
    // name exists.
    EXPECT_FALSE(upgrade::find_earlier_copy(copies, "0.2.22"));
    EXPECT_FALSE(upgrade::find_earlier_copy(copies, "abc"));
    // With no extension the version goes at the end; with .exe, as in the names above, it stands
    // before the extension.
    EXPECT_EQ(upgrade::kept_copy_path(dir / "ostrel-store", "0.2.22"), dir / "ostrel-store.0.2.22");
}

}  // namespace

// The updater as its unit runs it, as root: what to put in place comes only from the request
// the store wrote, checked against the releases folder and the copies beside its own program;
// the request goes as soon as it is read, and the note goes to the store's home.
TEST(StoreUpdate, TheUpdaterTakesOnlyWhatTheRequestNamesAndFinds) {
    World w;
    w.installed(RunState::running);
    const std::string fresh = program_saying("ostrel-store 0.2.23");
    make_zip(w.releases() / "ostrel-store-0.2.23-linux-x64.zip", {{"ostrel-store", fresh}});
    ASSERT_TRUE(feed::read_releases(w.home()));  // catalogued, as the store's listing does
    // The request lies under a different home from the store's, so the test would notice if the
    // updater looked for one in the place of the other.
    const fs::path request = unattended::update_request_file(w.dir / "installed-home");
    fs::create_directories(request.parent_path());
    const fs::path own = w.dir / "updater-state";
    // Writes the request afresh for each run, because a run consumes it, and checks that it is
    // gone whether the update succeeded or was refused. The version and force fields stay unset,
    // so the request alone decides what is put in place.
    auto asked = [&](const std::string& text, std::string own_version = "0.2.22") {
        test::write_text(request, text);
        unattended::StoreUpdate u = w.update(std::nullopt, false, std::move(own_version));
        // With no note path set, the note falls back to service-update.txt in the store's home,
        // which is where note() below reads it.
        u.note.reset();
        u.request = request;
        u.staging = own;
        std::ostringstream out;
        auto done = unattended::service_update_command(w.services, out, u);
        EXPECT_FALSE(fs::exists(request)) << text;
        return done;
    };
    auto note = [&] { return test::read_text(w.home() / "service-update.txt"); };

    auto done = asked(update_request_text({"ostrel-store-0.2.23-linux-x64.zip", ""}));
    ASSERT_TRUE(done) << done.error().joined();
    EXPECT_EQ(note(), "updated to 0.2.23");
    EXPECT_EQ(test::read_text(w.exe()), fresh);
    EXPECT_FALSE(fs::exists(w.releases() / ".staging"));  // staged in the updater's own folder

    // Going back needs no force here, unlike a path to an older program given on the command line:
    // naming the version in the request is enough.
    auto back = asked(update_request_text({"", "0.2.22"}), "0.2.23");
    ASSERT_TRUE(back) << back.error().joined();
    EXPECT_EQ(note(), "updated to 0.2.22");
    EXPECT_EQ(test::read_text(w.exe()), program_saying("ostrel-store 0.2.22"));

    test::write_text(w.releases() / "ostrel-store-0.2.24.zip", "not catalogued yet");
    // This name is not in the catalog either, yet the expected answer is that it is not a file, so
    // links are turned away before the catalog is consulted.
    fs::create_symlink("/etc/hostname", w.releases() / "ostrel-store-0.2.25.zip");
    struct Case {
        std::string text;
        std::string said;
    };
    // Each request breaks one rule: a path or a folder as the name, a missing or an extra key, a
    // name of another product, a file not catalogued or a link, a version not kept, a path as the
    // version, and both fields filled at once.
    const std::vector<Case> refused = {
        {update_request_text({"../../../etc/passwd", ""}), "the request names no release file: ../../../etc/passwd"},
        {update_request_text({".staging", ""}), "the request names no release file: .staging"},
        {"{\"release\": \"ostrel-store-0.2.23-linux-x64.zip\"}", "the request is not written as the store writes one"},
        {"{\n  \"release\": \"x\",\n  \"back_to\": \"\",\n  \"run\": \"sh\"\n}",
         "the request is not written as the store writes one"},
        {update_request_text({"ostrel-1.0.20.msi", ""}), "ostrel-1.0.20.msi is not the name of a store release"},
        {update_request_text({"ostrel-store-0.2.24.zip", ""}),
         "ostrel-store-0.2.24.zip is not in the catalog of " + w.releases().string()},
        {update_request_text({"ostrel-store-0.2.25.zip", ""}),
         "ostrel-store-0.2.25.zip is not a file in " + w.releases().string()},
        {update_request_text({"", "0.2.19"}),
         "there is no store 0.2.19 kept beside " + w.exe().string() + " to go back to"},
        {update_request_text({"", "/bin/sh"}), "the request names no version: /bin/sh"},
        {update_request_text({"ostrel-store-0.2.23-linux-x64.zip", "0.2.21"}),
         "the request names neither a release nor a version to go back to, or both"},
    };
    for (const Case& c : refused) {
        auto r = asked(c.text);
        ASSERT_FALSE(r) << c.text;
        // Only a part of the message is looked for, so a case can name the piece that matters and
        // leave the rest free.
        EXPECT_NE(r.error().message().find(c.said), std::string::npos) << r.error().message();
        EXPECT_EQ(note(), "failed: " + r.error().joined()) << c.text;
        // Checked inside the loop, so a replacement is reported with the request that caused it.
        EXPECT_EQ(test::read_text(w.exe()), program_saying("ostrel-store 0.2.22")) << c.text;
    }

    // The updater started on whatever is at the request's name.
    auto run_on_request = [&] {
        // Unlike asked(), this writes no request, so the caller decides what lies at that path:
        // nothing at all, or a link.
        unattended::StoreUpdate u = w.update();
        u.note.reset();
        u.request = request;
        std::ostringstream out;
        return unattended::service_update_command(w.services, out, u);
    };
    // Started with no request, the last note stands.
    const std::string last = note();
    auto nothing = run_on_request();
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().message(), "there is no request in " + request.string());
    // The earlier failure is still there: a start without a request does not overwrite the outcome
    // of the last real one.
    EXPECT_EQ(note(), last);

    // A request that is a link is not read through, and still goes.
    fs::create_symlink(w.releases() / "releases.json", request);
    auto linked = run_on_request();
    ASSERT_FALSE(linked);
    EXPECT_TRUE(linked.error().message().starts_with("reading " + request.string())) << linked.error().message();
    // is_symlink looks at the link itself. exists() would follow it, and would also report false
    // for a link left behind with its target gone.
    EXPECT_FALSE(fs::is_symlink(request));
    // A note that is a link is replaced, never written through.
    fs::remove(w.home() / "service-update.txt");
    test::write_text(w.dir / "elsewhere", "kept");
    fs::create_symlink(w.dir / "elsewhere", w.home() / "service-update.txt");
    // A refused request is enough here, since a failure writes the note just as a success does.
    EXPECT_FALSE(asked(update_request_text({"", "0.2.19"})));
    EXPECT_EQ(test::read_text(w.dir / "elsewhere"), "kept");
    EXPECT_FALSE(fs::is_symlink(w.home() / "service-update.txt"));
}

}  // namespace ostrel
