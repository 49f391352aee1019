#include "web_bundle/probation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"
#include "support/temp_dir.h"
#include "web_bundle/bundle_server.h"
#include "web_bundle/bundle_state.h"
#include "web_bundle/bundle_store.h"

namespace tavro::web_bundle {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

constexpr const char* kB = "2026.11.18-1";
constexpr const char* kC = "2026.11.19-1";
constexpr const char* kP = "2026.11.20-1";

class Probation : public ::testing::Test {
protected:
    Probation() { paths_.root = dir_.path() / "web-bundles"; }

    const fs::path& root() const { return paths_.root; }

    void bundle(const std::string& version) {
        write_file(root() / version / "index.html", "<p>" + version + "</p>");
    }
    void mark(Marker marker, const std::string& text) {
        write_file(root() / marker_name(marker), text);
    }
    void strikes(const std::string& text) { write_file(root() / "strikes", text); }
    // C current and on probation, B to go back to, and `count` strikes against C when given.
    void c_on_probation_after_b(std::optional<std::string> count = std::nullopt) {
        bundle(kB);
        bundle(kC);
        mark(Marker::Current, kC);
        mark(Marker::Probation, kC);
        mark(Marker::Previous, kB);
        if (count) strikes(*count);
    }

    // The markers and the counter as one line: "current=... pending=... previous=... probation=...
    // strikes=...", "-" for absent ones.
    std::string markers() const {
        std::string out;
        for (const Marker m :
             {Marker::Current, Marker::Pending, Marker::Previous, Marker::Probation}) {
            const auto v = read_marker(root(), m);
            out += std::string(marker_name(m)) + "=" + v.value_or("-") + " ";
        }
        return out +
               "strikes=" + (fs::exists(root() / "strikes") ? read_file(root() / "strikes") : "-");
    }

    // The names of the folders in the root.
    std::set<std::string> folders() const {
        std::set<std::string> out;
        if (!fs::exists(root())) return out;
        for (const auto& e : fs::directory_iterator(root())) {
            if (e.is_directory()) out.insert(e.path().filename().string());
        }
        return out;
    }

    // One start of the program: the reconciliation, then (when something is on probation and the
    // front end does not confirm) the watchdog step of its task.
    std::optional<std::string> start_without_confirming(
        std::optional<std::string>* rolled = nullptr) {
        auto probation = reconcile_bundles_on_start(paths_);
        if (probation) {
            auto back = check_boot_probation(paths_, gate_);
            if (rolled) *rolled = back;
        }
        return probation;
    }

    testing::TempDir dir_;
    WebBundlePaths paths_;
    StoreGate gate_;
};

TEST_F(Probation, AFirstStartCreatesTheEmptyRoot) {
    EXPECT_EQ(reconcile_bundles_on_start(paths_), std::nullopt);
    EXPECT_TRUE(fs::is_directory(root()));
    EXPECT_TRUE(fs::is_empty(root()));
}

TEST_F(Probation, StartDropsMarkersThatAreNotNewerThanTheBuiltInFrontEnd) {
    for (const Marker m : {Marker::Pending, Marker::Current, Marker::Previous, Marker::Probation}) {
        fs::remove_all(root());
        bundle("2026.11.17-1");
        bundle("2026.11.16-5");
        mark(m, m == Marker::Pending ? "2026.11.17-1" : "2026.11.16-5");
        EXPECT_EQ(reconcile_bundles_on_start(paths_), std::nullopt) << marker_name(m);
        EXPECT_EQ(markers(), "current=- pending=- previous=- probation=- strikes=-")
            << marker_name(m);
        EXPECT_EQ(folders(), std::set<std::string>{}) << marker_name(m);
    }
}

// One start's reconciliation of a store: what the store holds before, what the start gives as on
// probation, and the markers, counter and folders after.
TEST_F(Probation, TheStartReconcilesTheStore) {
    struct Case {
        std::string what;
        std::vector<std::string> bundles;
        std::vector<std::pair<Marker, std::string>> marks;
        std::optional<std::string> strikes;
        std::optional<std::string> probation;
        std::string markers;
        std::optional<std::set<std::string>> folders;  // nullopt: not looked at
        // A rollback at the start puts these on record.
        std::optional<std::string> failed_version{};
        std::optional<std::string> last_error{};
    };
    const std::vector<Case> cases{
        {"a marker that is no version stays but ends the probation",
         {kB},
         {{Marker::Current, ""}, {Marker::Probation, kC}},
         "1",
         std::nullopt,
         "current=- pending=- previous=- probation=- strikes=-",
         std::set<std::string>{kB}},  // no marker was dropped: no prune
        {"a pending bundle is promoted",
         {kP},
         {{Marker::Pending, std::string(kP) + "\r\n"}},
         std::nullopt,
         kP,
         "current=2026.11.20-1 pending=- previous=- probation=2026.11.20-1 strikes=-",
         std::nullopt},
        {"the confirmed bundle becomes previous",
         {kB, kC, kP},
         {{Marker::Current, kC}, {Marker::Previous, kB}, {Marker::Pending, kP}},
         "7",
         kP,
         "current=2026.11.20-1 pending=- previous=2026.11.19-1 probation=2026.11.20-1 strikes=-",
         std::set<std::string>{kC, kP}},
        {"an unconfirmed bundle never becomes previous",
         {kB, kC, kP},
         {{Marker::Current, kC},
          {Marker::Probation, kC},
          {Marker::Previous, kB},
          {Marker::Pending, kP}},
         "1",
         kP,
         "current=2026.11.20-1 pending=- previous=2026.11.18-1 probation=2026.11.20-1 strikes=-",
         std::set<std::string>{kB, kP}},
        {"two strikes at start roll back before the promotion",
         {kB, kC, kP},
         {{Marker::Current, kC},
          {Marker::Probation, kC},
          {Marker::Previous, kB},
          {Marker::Pending, kP}},
         "2",
         kP,
         "current=2026.11.20-1 pending=- previous=2026.11.18-1 probation=2026.11.20-1 strikes=-",
         std::set<std::string>{kB, kP},
         kC,
         "rolled back 2026.11.19-1: the bundle ran its boot window unconfirmed twice"},
    };
    for (const Case& c : cases) {
        fs::remove_all(root());
        for (const std::string& version : c.bundles) bundle(version);
        for (const auto& [marker, text] : c.marks) mark(marker, text);
        if (c.strikes) strikes(*c.strikes);
        EXPECT_EQ(reconcile_bundles_on_start(paths_), c.probation) << c.what;
        EXPECT_EQ(markers(), c.markers) << c.what;
        if (c.folders) {
            EXPECT_EQ(folders(), *c.folders) << c.what;
        }
        if (c.last_error) {
            const State state = load_bundle_state(paths_);
            EXPECT_EQ(state.failed_version, c.failed_version) << c.what;
            EXPECT_EQ(state.last_error, c.last_error) << c.what;
        }
    }
}

// What a promotion of P, cut short by a kill while C was current and confirmed, left under an
// earlier build, which set "probation" before "previous". The same store is what the order of today
// leaves when C itself was on probation, so it is read as that: the bundle kept to go back to is
// the one "previous" names, which was confirmed either way, and C (possibly unconfirmed) goes. The
// bundle served is confirmed or on probation at every start, and P's failure brings a confirmed
// one back. (promotion_cut_test.cpp kills the start at each of its own writes.)
TEST_F(Probation, AStoreAPromotionOfAnEarlierBuildLeftNeverServesAnUnconfirmedBundle) {
    struct Case {
        std::string what;
        std::optional<std::string> previous_before;  // what "previous" named before the promotion
        std::vector<std::pair<Marker, std::string>> left;  // what the cut left, over the rest
        std::optional<std::string> back_to;                // served once P has failed
    };
    const std::vector<Case> cases{
        {"cut after \"probation\" was set", kB, {{Marker::Probation, kP}}, kB},
        {"cut after \"probation\" was set, without an older bundle",
         std::nullopt,
         {{Marker::Probation, kP}},
         std::nullopt},
        {"cut after \"previous\" was set",
         kB,
         {{Marker::Probation, kP}, {Marker::Previous, kC}},
         kC},
        {"cut after \"current\" was set",
         kB,
         {{Marker::Probation, kP}, {Marker::Previous, kC}, {Marker::Current, kP}},
         kC},
    };
    for (const Case& c : cases) {
        fs::remove_all(root());
        bundle(kC);
        bundle(kP);
        mark(Marker::Current, kC);
        mark(Marker::Pending, kP);
        if (c.previous_before) {
            bundle(*c.previous_before);
            mark(Marker::Previous, *c.previous_before);
        }
        for (const auto& [marker, text] : c.left) mark(marker, text);

        EXPECT_EQ(reconcile_bundles_on_start(paths_), kP) << c.what;
        EXPECT_EQ(markers(), "current=2026.11.20-1 pending=- previous=" + c.back_to.value_or("-") +
                                 " probation=2026.11.20-1 strikes=-")
            << c.what;
        std::set<std::string> kept{kP};
        if (c.back_to) kept.insert(*c.back_to);
        EXPECT_EQ(folders(), kept) << c.what;
        // P never confirms: two boot windows later the bundle kept is served again, whole.
        EXPECT_EQ(check_boot_probation(paths_, gate_), std::nullopt) << c.what;
        EXPECT_EQ(check_boot_probation(paths_, gate_), kP) << c.what;
        EXPECT_EQ(reconcile_bundles_on_start(paths_), std::nullopt) << c.what;
        EXPECT_EQ(active_version(paths_), c.back_to) << c.what;
        if (c.back_to) {
            EXPECT_EQ(read_file(root() / *c.back_to / "index.html"), "<p>" + *c.back_to + "</p>")
                << c.what;
        }
    }
}

TEST_F(Probation, AMarkerThatIsNoVersionIsKept) {
    mark(Marker::Current, "");
    mark(Marker::Probation, kC);
    EXPECT_EQ(reconcile_bundles_on_start(paths_), std::nullopt);
    EXPECT_TRUE(fs::exists(root() / "current"));
}

TEST_F(Probation, APendingFolderWithoutIndexIsDroppedAtTheNextPrune) {
    fs::create_directories(root() / kP);
    mark(Marker::Pending, kP);
    EXPECT_EQ(reconcile_bundles_on_start(paths_), std::nullopt);
    EXPECT_EQ(markers(), "current=- pending=- previous=- probation=- strikes=-");
    EXPECT_EQ(folders(), std::set<std::string>{kP});
    prune_bundles(paths_);
    EXPECT_EQ(folders(), std::set<std::string>{});
}

TEST_F(Probation, TheWatchdogStrikesThenRollsBack) {
    c_on_probation_after_b();
    State before;
    before.last_check = "2026-11-19T00:00:00+00:00";
    before.shell_update_needed = true;
    save_bundle_state(root(), before);

    EXPECT_EQ(check_boot_probation(paths_, gate_), std::nullopt);
    EXPECT_EQ(read_file(root() / "strikes"), "1");
    EXPECT_EQ(check_boot_probation(paths_, gate_), kC);
    EXPECT_EQ(markers(), "current=2026.11.18-1 pending=- previous=- probation=- strikes=-");
    EXPECT_EQ(folders(), std::set<std::string>{kB});
    const State after = load_bundle_state(paths_);
    EXPECT_EQ(after.last_check, before.last_check);
    EXPECT_TRUE(after.shell_update_needed);
    EXPECT_EQ(after.last_error,
              "rolled back 2026.11.19-1: the new bundle did not confirm it booted");
    EXPECT_EQ(after.failed_version, kC);
    // Nothing on probation now: the next step writes nothing.
    EXPECT_EQ(check_boot_probation(paths_, gate_), std::nullopt);
    EXPECT_FALSE(fs::exists(root() / "strikes"));
}

TEST_F(Probation, AStrikeCounterAtItsLargestValueStillRollsBack) {
    bundle(kC);
    mark(Marker::Current, kC);
    mark(Marker::Probation, kC);
    strikes("4294967295");
    EXPECT_EQ(check_boot_probation(paths_, gate_), kC);
    EXPECT_EQ(markers(), "current=- pending=- previous=- probation=- strikes=-");
}

TEST_F(Probation, RollbackWithoutAPreviousOrAnyVersion) {
    bundle(kC);
    mark(Marker::Current, kC);
    EXPECT_EQ(rollback_bundle(paths_, "why"), kC);
    EXPECT_EQ(markers(), "current=- pending=- previous=- probation=- strikes=-");
    EXPECT_EQ(folders(), std::set<std::string>{});

    EXPECT_EQ(rollback_bundle(paths_, "why"), std::nullopt);
    const State state = load_bundle_state(paths_);
    EXPECT_EQ(state.last_error, "rolled back ?: why");
    EXPECT_EQ(state.failed_version, std::nullopt);
}

// A rollback that a kill cut short leaves the store in one of these states; the next start rolls
// the failed bundle back again and must serve the good one, whose folder survives.
TEST_F(Probation, ARollbackCutShortIsSafeToRunAgain) {
    const std::string good = kC;
    const std::string failed = kP;
    struct Case {
        std::string what;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases{
        {"cut after \"current\" was set back",
         [&] {
             mark(Marker::Current, good);
             mark(Marker::Previous, good);
             mark(Marker::Probation, failed);
             strikes("2");
         }},
        {"cut after \"previous\" was removed",
         [&] {
             mark(Marker::Current, good);
             mark(Marker::Probation, failed);
             strikes("2");
         }},
        {"cut after \"probation\" was removed",
         [&] {
             mark(Marker::Current, good);
             strikes("2");
             State recorded;
             recorded.failed_version = failed;
             save_bundle_state(root(), recorded);
         }},
    };
    for (const Case& c : cases) {
        fs::remove_all(root());
        bundle(good);
        bundle(failed);
        c.arrange();
        EXPECT_EQ(reconcile_bundles_on_start(paths_), std::nullopt) << c.what;
        EXPECT_EQ(active_bundle_dir(paths_), root() / good) << c.what;
        EXPECT_EQ(read_file(root() / good / "index.html"), "<p>" + good + "</p>") << c.what;
        EXPECT_EQ(read_marker(root(), Marker::Current), good) << c.what;
        EXPECT_EQ(read_marker(root(), Marker::Probation), std::nullopt) << c.what;
        EXPECT_EQ(load_bundle_state(paths_).failed_version, failed) << c.what;
    }
}

TEST_F(Probation, ConfirmingEndsTheProbationOnce) {
    strikes("1");
    EXPECT_FALSE(confirm_boot(paths_, gate_));
    EXPECT_FALSE(fs::exists(root() / "strikes"));

    mark(Marker::Probation, "not a version");
    EXPECT_FALSE(confirm_boot(paths_, gate_));
    EXPECT_TRUE(fs::exists(root() / "probation"));

    bundle(kC);
    mark(Marker::Current, kC);
    mark(Marker::Probation, kC);
    strikes("1");
    EXPECT_TRUE(confirm_boot(paths_, gate_));
    EXPECT_FALSE(confirm_boot(paths_, gate_));
    EXPECT_EQ(markers(), "current=2026.11.19-1 pending=- previous=- probation=- strikes=-");
    EXPECT_EQ(check_boot_probation(paths_, gate_), std::nullopt);
}

TEST_F(Probation, PruneDeletesOnlyUnkeptFolders) {
    bundle(kB);
    bundle(kC);
    bundle(kP);
    bundle("2026.011.19-1");  // kC written otherwise: another text, another folder
    write_file(root() / "2026.11.21-1", "a file named like a version");
    fs::create_directories(root() / "x.partial" / "inner");
    fs::create_directories(root() / "notes");
    fs::create_directories(root() / "staging" / "2026.11.22-1.partial");
    mark(Marker::Current, kC);
    mark(Marker::Previous, kB);
    mark(Marker::Pending, kP);
    save_bundle_state(root(), State{});
    prune_bundles(paths_);
    EXPECT_EQ(folders(), (std::set<std::string>{kB, kC, kP, "notes"}));
    EXPECT_TRUE(fs::is_regular_file(root() / "2026.11.21-1"));
    EXPECT_TRUE(fs::exists(root() / "state.json"));
    EXPECT_EQ(
        markers(),
        "current=2026.11.19-1 pending=2026.11.20-1 previous=2026.11.18-1 probation=- strikes=-");
}

TEST_F(Probation, PruneKeepsWhatAnInstallIsWriting) {
    bundle(kC);
    mark(Marker::Current, kC);
    mark(Marker::Probation, kC);
    strikes("1");
    {
        const auto ticket = gate_.announce_install(kP);
        write_file(root() / "staging" / "2026.11.20-1.tmp", "downloading");
        bundle(kP);  // renamed into place, its pending marker not yet written
        EXPECT_EQ(check_boot_probation(paths_, gate_), kC);
        EXPECT_TRUE(fs::exists(root() / "staging" / "2026.11.20-1.tmp"));
        EXPECT_EQ(folders(), (std::set<std::string>{kP, "staging"}));
    }
    prune_bundles(paths_);
    EXPECT_EQ(folders(), std::set<std::string>{});
}

// A confirmation and a watchdog step that race: the bundle is confirmed or rolled back, never
// both.
TEST_F(Probation, AConfirmedBootIsNeverRolledBack) {
    for (int round = 0; round < 200; ++round) {
        fs::remove_all(root());
        c_on_probation_after_b("1");
        std::atomic<bool> go{false};
        bool confirmed = false;
        std::optional<std::string> rolled;
        std::thread watchdog([&] {
            while (!go) {
            }
            rolled = check_boot_probation(paths_, gate_);
        });
        std::thread page([&] {
            while (!go) {
            }
            confirmed = confirm_boot(paths_, gate_);
        });
        go = true;
        watchdog.join();
        page.join();
        ASSERT_NE(confirmed, rolled.has_value()) << "round " << round;
        ASSERT_EQ(read_marker(root(), Marker::Current), confirmed ? kC : kB) << "round " << round;
    }
}

// The watchdog renames a rolled-back bundle out of the store under the gate and deletes it only
// after letting the gate go: a confirmation on the main thread never waits for a deletion of up
// to 20,000 files. The deleter here blocks inside the deletion until the confirmation is done, so
// a gate still held would keep the confirmation from ever completing.
TEST_F(Probation, AConfirmationNeverWaitsForADeletion) {
    c_on_probation_after_b("1");
    for (int folder = 0; folder < 20; ++folder) {
        const fs::path assets = root() / kC / "assets" / ("f" + std::to_string(folder));
        fs::create_directories(assets);
        for (int i = folder * 1000; i < (folder + 1) * 1000; ++i) {
            const int fd = ::open((assets / (std::to_string(i) + ".js")).c_str(),
                                  O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }

    std::promise<fs::path> deleting;
    std::promise<void> confirmed;
    std::shared_future<void> confirmed_seen = confirmed.get_future().share();
    bool first = true;
    StoreGate gate([&](const fs::path& folder) {
        if (std::exchange(first, false)) {
            deleting.set_value(folder);
            // The safety net only; the confirmation ends the wait.
            (void)confirmed_seen.wait_for(std::chrono::seconds(60));
        }
        (void)files::remove_tree(folder, files::IfMissing::Succeed);
    });
    std::optional<std::string> rolled;
    std::thread watchdog([&] { rolled = check_boot_probation(paths_, gate); });
    auto deleting_seen = deleting.get_future();
    ASSERT_EQ(deleting_seen.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const fs::path doomed = deleting_seen.get();
    EXPECT_EQ(doomed, root() / (std::string(kC) + ".removing.partial"));
    EXPECT_TRUE(fs::exists(doomed / "assets" / "f19" / "19999.js"));

    auto booted = std::async(std::launch::async, [&] { return confirm_boot(paths_, gate); });
    const bool done = booted.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    confirmed.set_value();
    watchdog.join();
    EXPECT_TRUE(done) << "the confirmation waited for the deletion";
    EXPECT_FALSE(booted.get());  // rolled back already: nothing on probation
    EXPECT_EQ(rolled, kC);
    EXPECT_EQ(markers(), "current=2026.11.18-1 pending=- previous=- probation=- strikes=-");
    EXPECT_EQ(folders(), std::set<std::string>{kB});
}

// The watchdog rolls back under the gate. When the failed bundle's folder cannot be renamed out of
// the store's names (here every name a deletion may take is held by a leftover), it is not
// deleted in place under the gate, where a confirmation on the main thread would wait for it: it
// stays, named by no marker, until a later prune.
TEST_F(Probation, AFolderThatCannotBeRenamedAwayWaitsForALaterPrune) {
    c_on_probation_after_b("1");
    write_file(root() / (std::string(kC) + ".removing.partial") / "x", "left");
    for (int n = 1; n < 16; ++n) {
        write_file(root() / (std::string(kC) + ".removing-" + std::to_string(n) + ".partial") / "x",
                   "left");
    }
    EXPECT_EQ(check_boot_probation(paths_, gate_), kC);
    EXPECT_EQ(markers(), "current=2026.11.18-1 pending=- previous=- probation=- strikes=-");
    EXPECT_EQ(read_file(root() / kC / "index.html"), "<p>" + std::string(kC) + "</p>");
    EXPECT_EQ(folders(), (std::set<std::string>{kB, kC}));  // the leftovers went after the gate
    prune_bundles(paths_);
    EXPECT_EQ(folders(), std::set<std::string>{kB});
}

// Several starts of the program in a row, as the front end behaves at each.
TEST_F(Probation, ALifeOverSeveralStarts) {
    std::optional<std::string> rolled;
    // Start 1: V1 was installed; it is promoted, never confirms, and gets its first strike.
    bundle(kB);
    mark(Marker::Pending, kB);
    EXPECT_EQ(start_without_confirming(&rolled), kB);
    EXPECT_EQ(rolled, std::nullopt);
    EXPECT_EQ(markers(),
              "current=2026.11.18-1 pending=- previous=- probation=2026.11.18-1 strikes=1");
    // Start 2: still unconfirmed; the second strike rolls it back to the built-in front end.
    EXPECT_EQ(start_without_confirming(&rolled), kB);
    EXPECT_EQ(rolled, kB);
    EXPECT_EQ(markers(), "current=- pending=- previous=- probation=- strikes=-");
    EXPECT_EQ(load_bundle_state(paths_).failed_version, kB);
    EXPECT_EQ(folders(), std::set<std::string>{});
    // Start 3: V2 was installed and confirms.
    bundle(kC);
    mark(Marker::Pending, kC);
    EXPECT_EQ(reconcile_bundles_on_start(paths_), kC);
    EXPECT_TRUE(confirm_boot(paths_, gate_));
    EXPECT_EQ(check_boot_probation(paths_, gate_), std::nullopt);
    EXPECT_EQ(markers(), "current=2026.11.19-1 pending=- previous=- probation=- strikes=-");
    // Start 4: V3 arrives and does not confirm; V2 is kept as previous.
    bundle(kP);
    mark(Marker::Pending, kP);
    EXPECT_EQ(start_without_confirming(&rolled), kP);
    EXPECT_EQ(
        markers(),
        "current=2026.11.20-1 pending=- previous=2026.11.19-1 probation=2026.11.20-1 strikes=1");
    // Start 5: the program is ended before the boot window is over: no strike is counted.
    EXPECT_EQ(reconcile_bundles_on_start(paths_), kP);
    // Start 6: the second strike brings V2 back and prunes V3.
    EXPECT_EQ(start_without_confirming(&rolled), kP);
    EXPECT_EQ(rolled, kP);
    EXPECT_EQ(markers(), "current=2026.11.19-1 pending=- previous=- probation=- strikes=-");
    EXPECT_EQ(folders(), std::set<std::string>{kC});
    // Start 7: nothing on probation; V2 is served, as confirmed.
    EXPECT_EQ(reconcile_bundles_on_start(paths_), std::nullopt);
    EXPECT_EQ(active_version(paths_), kC);
}

}  // namespace
}  // namespace tavro::web_bundle
