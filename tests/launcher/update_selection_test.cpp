// The launcher's choice per listed record, and what it finds on disk under a record's name.
#include "launcher/update_selection.h"

#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Checks the launcher's per-record choice and what it finds on disk under a record's name, all
// through tables whose rows name their case. The first table calls choose_record once per row from
// a given selection_state and checks both the returned choice and how the two pending flags
// change. The second walks whole lists through installed_names, one state shared across a list, so
// a decision early in the list shapes the later ones. The third builds a scratch folder with a
// file, a symlink and a subfolder, then checks installed_file_path's joined path and
// installed_copy_at's verdict for sizes that match or differ.
TEST(UpdateSelection, OneChoicePerRecord) {
    // Named booleans keep each row of the table readable as facts rather than bare true and false.
    const bool release = false, beta = true, mode_off = false, mode_on = true;
    const bool listed = true, unlisted = false;
    // The two flags are first_release_pending and first_beta_pending, in that order, as the checks
    // at the end of the loop read them; fresh means neither the first release nor the first beta
    // has been decided yet.
    const selection_state fresh{true, true};
    const selection_state releases_seen{false, true};
    const selection_state betas_seen{true, false};
    struct row {
        const char *what;
        selection_facts facts;
        selection_state before;
        selection_choice choice;
        selection_state after;
    };
    // Rows expect that a refusal, a match or an install of the first of a kind clears that kind's
    // pending flag, while a forced re-fetch of a wrong-size file leaves the state as it was.
    // Example: "first beta outside beta mode" is skipped yet still moves fresh to betas_seen, so a
    // later beta cannot become the first one.
    const row rows[] = {
        {"refused first release ends the first release",
         {"unsafe file name", release, mode_off, installed_missing, unlisted},
         fresh,
         selection_refused,
         releases_seen},
        {"refused beta ends the first beta",
         {"unsafe file name", beta, mode_on, installed_size_differs, unlisted},
         fresh,
         selection_refused,
         betas_seen},
        {"wrong size is forced whatever the manifest says",
         {nullptr, release, mode_off, installed_size_differs, listed},
         releases_seen,
         selection_forced,
         releases_seen},
        {"wrong size beta is forced outside beta mode",
         {nullptr, beta, mode_off, installed_size_differs, unlisted},
         betas_seen,
         selection_forced,
         betas_seen},
        {"listed and of its size",
         {nullptr, release, mode_off, installed_size_matches, listed},
         fresh,
         selection_up_to_date,
         releases_seen},
        {"listed, yet no file: the manifest decides",
         {nullptr, release, mode_off, installed_missing, listed},
         fresh,
         selection_up_to_date,
         releases_seen},
        {"first release missing",
         {nullptr, release, mode_off, installed_missing, unlisted},
         fresh,
         selection_first_release,
         releases_seen},
        {"first release of the right size but another hash",
         {nullptr, release, mode_on, installed_size_matches, unlisted},
         betas_seen,
         selection_first_release,
         {false, false}},
        {"second release",
         {nullptr, release, mode_off, installed_missing, unlisted},
         releases_seen,
         selection_skipped,
         releases_seen},
        {"first beta in beta mode",
         {nullptr, beta, mode_on, installed_missing, unlisted},
         releases_seen,
         selection_first_beta,
         {false, false}},
        {"first beta outside beta mode",
         {nullptr, beta, mode_off, installed_missing, unlisted},
         fresh,
         selection_skipped,
         betas_seen},
        {"second beta in beta mode",
         {nullptr, beta, mode_on, installed_missing, unlisted},
         betas_seen,
         selection_skipped,
         betas_seen},
    };
    // Each row starts from its own copy of the before state, so rows never affect one another.
    for (const row &r : rows) {
        selection_state state = r.before;
        EXPECT_EQ(choose_record(r.facts, &state), r.choice) << r.what;
        EXPECT_EQ(state.first_release_pending, r.after.first_release_pending) << r.what;
        EXPECT_EQ(state.first_beta_pending, r.after.first_beta_pending) << r.what;
    }
}

// One record of a server's list, as the selection sees it.
struct listed_record {
    // Also decides whether the record is a beta: any name containing "beta" counts as one.
    const char *name;
    // Non-null means the record is refused; the text is only carried along.
    const char *refusal;
    installed_copy copy;
    // True when the manifest lists the installed copy as current.
    bool listed_current;
};

// The names a whole list puts into the update, in list order, as the launcher walks it:
// one state for the list, every record decided in turn.
std::string installed_names(const std::vector<listed_record> &records, bool beta_mode) {
    // One state for the whole walk, as the rows expect: the first release and first beta still
    // pending at the start.
    selection_state state;
    std::string names;
    for (const listed_record &record : records) {
        const selection_facts facts{record.refusal, strstr(record.name, "beta") != nullptr,
                                    beta_mode, record.copy, record.listed_current};
        // Only choices that selection_installs accepts add a name, joined by single spaces, so the
        // result compares directly to a row's expected text.
        if (selection_installs(choose_record(facts, &state)))
            names += names.empty() ? record.name : std::string(" ") + record.name;
    }
    return names;
}

TEST(UpdateSelection, WhatAWholeListPutsIntoTheUpdate) {
    const installed_copy missing = installed_missing, differs = installed_size_differs,
                         matches = installed_size_matches;
    const bool listed = true, unlisted = false;
    const char *refused = "unsafe file name";
    struct row {
        const char *what;
        bool beta_mode;
        std::vector<listed_record> records;
        const char *installed;
    };
    // Example, "beta mode: the first beta and the first release": v4beta is the first beta and is
    // installed; v3beta is a second beta and is skipped; v2 is still the first release and is
    // installed; v1 is skipped, giving "v4beta v2".
    const row rows[] = {
        {"the newest release only",
         false,
         {{"v3", nullptr, missing, unlisted},
          {"v2", nullptr, missing, unlisted},
          {"v1", nullptr, matches, listed}},
         "v3"},
        {"the newest release is installed: older ones are not fetched",
         false,
         {{"v3", nullptr, matches, listed}, {"v2", nullptr, missing, unlisted}},
         ""},
        {"a refused newest release is not replaced by the next one",
         false,
         {{"../v3", refused, missing, unlisted}, {"v2", nullptr, missing, unlisted}},
         ""},
        {"every file of another size, wherever it stands",
         false,
         {{"v3", nullptr, matches, listed},
          {"v2", nullptr, differs, listed},
          {"v1", nullptr, differs, unlisted}},
         "v2 v1"},
        {"a refused name of another size is still refused",
         false,
         {{"v3", nullptr, matches, listed}, {"../v2", refused, differs, unlisted}},
         ""},
        {"beta mode: the first beta and the first release",
         true,
         {{"v4beta", nullptr, missing, unlisted},
          {"v3beta", nullptr, missing, unlisted},
          {"v2", nullptr, missing, unlisted},
          {"v1", nullptr, missing, unlisted}},
         "v4beta v2"},
        {"outside beta mode no beta, though it comes first",
         false,
         {{"v4beta", nullptr, missing, unlisted}, {"v2", nullptr, missing, unlisted}},
         "v2"},
        {"outside beta mode a beta of another size is still forced",
         false,
         {{"v4beta", nullptr, differs, unlisted}, {"v2", nullptr, matches, listed}},
         "v4beta"},
        {"beta mode: the newest beta installed, an older one is not fetched",
         true,
         {{"v4beta", nullptr, matches, listed},
          {"v3beta", nullptr, missing, unlisted},
          {"v2", nullptr, matches, listed}},
         ""},
        {"a file of the listed size but another hash is fetched again",
         false,
         {{"v2", nullptr, matches, unlisted}},
         "v2"},
        {"an empty list", true, {}, ""},
    };
    // An empty list decides nothing and yields the empty string.
    for (const row &r : rows)
        EXPECT_EQ(installed_names(r.records, r.beta_mode), r.installed) << r.what;
}

TEST(UpdateSelection, WhatLiesUnderTheName) {
    // Four entries: a 10-byte file, a symlink to it, a subfolder, and an empty file inside that
    // subfolder.
    scratch_dir dir{"update_selection"};
    ASSERT_TRUE(write_file(dir / "img", std::string(10, 'x')));
    ASSERT_EQ(symlink((dir / "img").c_str(), (dir / "linked").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    ASSERT_TRUE(write_file(dir / "sub/img", ""));
    struct row {
        const char *name;
        int32_t size;
        installed_copy copy;
    };
    // Only the size is compared: 10 against 11 or 0 differs, a missing name is missing, and the
    // empty sub/img matches a size of 0.
    const row rows[] = {
        {"img", 10, installed_size_matches},    {"img", 11, installed_size_differs},
        {"img", 0, installed_size_differs},     {"missing", 10, installed_missing},
        {"linked", 10, installed_size_matches}, // followed, as the boot follows it
        {"sub/img", 0, installed_size_matches}, {"sub/missing", 0, installed_missing},
    };
    for (const row &r : rows) {
        fixed_text path;
        installed_file_path(dir.path().c_str(), r.name, &path);
        // The path is the folder and the name joined by one slash, the same text the scratch
        // folder's own join gives.
        EXPECT_EQ(std::string(path.text), dir / r.name);
        EXPECT_EQ(installed_copy_at(path.text, r.size), r.copy) << r.name << " " << r.size;
    }
    // With an empty or null folder the name is used as it stands, with no slash in front.
    fixed_text path;
    installed_file_path("", "img", &path);
    EXPECT_STREQ(path.text, "img");
    installed_file_path(nullptr, "sub/img", &path);
    EXPECT_STREQ(path.text, "sub/img");
}

} // namespace
