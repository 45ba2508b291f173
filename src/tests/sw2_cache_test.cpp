/*
 * Drives the store of cached SW2 logs against real temporary folders and checks what is left on
 * disk as well as what is returned. Logs made by the fixtures go in either through the store or
 * straight into the folder; the tests then read back the files, the manifest and its journal. The
 * manifest is an index beside the logs: readers see its file with the journal's records applied,
 * and a fold writes both into one file. Listing, repair, rewriting and opening are checked on top
 * of that, and the last tests kill a writing process at random moments. Error texts are compared
 * word for word, so a changed message fails here.
 */
#include "json/value.hpp"
#include "platform/files/files.hpp"
#include "store_fixtures.hpp"
#include "sw2/cache/cache_store.hpp"
#include "sw2_v4/file.hpp"
#include "temp_folder.hpp"
#include "video_media/video_media.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <optional>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tillerwise::shell::sw2::cache {
namespace {

namespace json = core::json;
using testing::TempFolder;
using testing::read_text;
using testing::write_bytes;

// Brings both results into one string, the cleaned name behind "ok:" or the error text, so that
// one table can hold accepted and refused names.
std::string name_outcome(std::string_view name) {
    auto checked = validate_cache_entry_name(name);
    return checked ? "ok:" + *checked : checked.error();
}

TEST(Sw2CacheNamesTest, EntryNamesFollowTheRulesInOrder) {
    // 251 letters and the 4 of ".sw2" make 255 bytes, which is still accepted. The slash in the
    // next name makes it 256, and as it would also be refused for the slash, the expected message
    // shows that the length is checked first.
    const std::string long_ok = std::string(251, 'a') + ".sw2";
    const std::string too_long = std::string(251, 'a') + "/" + ".sw2";
    // White space around a name is cut off, also U+2003 and U+00A0 written as UTF-8, and the
    // extension counts in either case. The two bytes C2 85 are one control character, U+0085, so a
    // check of single ASCII bytes would not find it. The candidate name is refused although it
    // ends in ".sw2".
    const struct {
        std::string name;
        std::string outcome;
    } cases[] = {
        {" a.sw2 ", "ok:a.sw2"},
        {"\xE2\x80\x83LOG.SW2\xC2\xA0", "ok:LOG.SW2"},
        {"..", "Cache entry name is invalid."},
        {"  ", "Cache entry name is empty."},
        {long_ok, "ok:" + long_ok},
        {too_long, "Cache entry name is too long."},
        {"a/b.sw2", "Cache entry name must not contain path separators or control characters."},
        {"a\\b.sw2", "Cache entry name must not contain path separators or control characters."},
        {"a\x01.sw2", "Cache entry name must not contain path separators or control characters."},
        {"a\xC2\x85z.sw2", "Cache entry name must not contain path separators or control characters."},
        {"notes.txt", "Cache entry name must identify an .sw2 file."},
        {".sw2", "ok:.sw2"},
        {"sw2", "Cache entry name must identify an .sw2 file."},
        {"x.sw2v4-candidate-1.sw2", "Cache entry name must identify an .sw2 file."},
        {"sw2-cache-manifest-v1.json", "Cache entry name must identify an .sw2 file."},
    };
    for (const auto& c : cases) EXPECT_EQ(name_outcome(c.name), c.outcome) << c.name;

    // A write id has a fixed beginning and end. A path separator is reported with the message for
    // entry names, and before the form of the id is looked at.
    EXPECT_TRUE(validate_write_id("twwrite-1-2-import.tmp"));
    EXPECT_EQ(validate_write_id("twwrite-1.sw2").error(), "Cache write id is invalid.");
    EXPECT_EQ(validate_write_id("../twwrite-.tmp").error(),
              "Cache entry name must not contain path separators or control characters.");
    // The files the store keeps for itself beside the logs must be known as such by name; an
    // ordinary log must not be taken for one of them.
    EXPECT_TRUE(is_internal_cache_file("twwrite-9-9-direct.tmp"));
    EXPECT_TRUE(is_internal_cache_file("boat-number-repair-v1.complete"));
    EXPECT_TRUE(is_internal_cache_file("a.v3-1.backup"));
    EXPECT_TRUE(is_internal_cache_file("a.sw2v4-migration.json"));
    EXPECT_FALSE(is_internal_cache_file("a.sw2"));
}

TEST(Sw2CacheManifestTest, RoundTripsAndTreatsDamageAsEmpty) {
    TempFolder dir;
    // A folder without a manifest is no error: it reads as a default manifest, whose version 0
    // tells it from a written one, which has 2.
    EXPECT_EQ(read_cache_manifest(dir.path).version, 0u);

    Sw2CacheManifest manifest;
    core::sw2::Sw2MetaOnly meta;
    meta.boat_number = 7;
    upsert_manifest_entry(manifest, "a.sw2", 10, 20, meta);
    upsert_manifest_entry(manifest, "b.sw2", 1, 2, meta);
    // The second "a.sw2" replaces the first where it stands: two entries remain, "a.sw2" still in
    // front, now with size 11.
    upsert_manifest_entry(manifest, "a.sw2", 11, 21, meta);
    ASSERT_TRUE(write_cache_manifest(dir.path, manifest));
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/sw2-cache-manifest-v1.json.tmp"));

    const std::string text = read_text(dir.path + "/sw2-cache-manifest-v1.json");
    // A result of 0 from rfind with start 0 means that the text begins with the pattern. The time
    // after it changes from run to run, so the comparison ends there.
    EXPECT_EQ(text.rfind("{\n  \"version\": 2,\n  \"updatedAt\": ", 0), 0u) << text;
    EXPECT_NE(text.back(), '\n');
    const Sw2CacheManifest back = read_cache_manifest(dir.path);
    ASSERT_EQ(back.entries.size(), 2u);
    EXPECT_EQ(back.entries[0].entry_name, "a.sw2");
    EXPECT_EQ(back.entries[0].size, 11u);
    EXPECT_EQ(back.entries[0].meta.boat_number, 7);
    // The stored time and the one in the caller's manifest must agree after the write, because a
    // journal names the manifest it belongs to by this time.
    EXPECT_EQ(back.updated_at, manifest.updated_at);

    // Trailing white space reads; anything else, another version or a missing key reads empty.
    const std::string spaced = text + " \n\t";
    write_bytes(dir.path + "/sw2-cache-manifest-v1.json", Bytes(spaced.begin(), spaced.end()));
    EXPECT_EQ(read_cache_manifest(dir.path).entries.size(), 2u);
    // In order: a byte behind the end, another version, an entry whose metadata lacks its members,
    // a key given twice, and bytes that are not UTF-8. Each makes the whole manifest read as
    // empty; no part of it is rescued.
    const std::string damaged[] = {
        text + "x",
        "{\"version\":1,\"updatedAt\":5,\"entries\":[]}",
        "{\"version\":2,\"updatedAt\":5,\"entries\":[{\"entryName\":\"a.sw2\",\"size\":1,\"lastModified\":1,"
        "\"indexedAt\":1,\"meta\":{}}]}",
        "{\"version\":2,\"version\":2,\"updatedAt\":5,\"entries\":[]}",
        "\xFF\xFE",
    };
    for (const std::string& d : damaged) {
        write_bytes(dir.path + "/sw2-cache-manifest-v1.json", Bytes(d.begin(), d.end()));
        const Sw2CacheManifest m = read_cache_manifest(dir.path);
        EXPECT_TRUE(m.entries.empty()) << d;
        // Three of the damaged texts carry the time 5, so 0 shows that a default manifest comes
        // back and not one that merely lost its entries.
        EXPECT_EQ(m.updated_at, 0u);
    }
    // The array form is accepted.
    const std::string array_form = "[2, 9, []]";
    // The members stand by position here: version, time, entries. The 9 must therefore come back
    // as the time.
    write_bytes(dir.path + "/sw2-cache-manifest-v1.json", Bytes(array_form.begin(), array_form.end()));
    EXPECT_EQ(read_cache_manifest(dir.path).updated_at, 9u);
}

// A change is one record appended to the journal: readers see it at once, the manifest file is
// not rewritten until the journal has grown as large as it, and then holds it all. The caller's
// metadata, which the entry borrows, comes back whole either way.
TEST(Sw2CacheManifestTest, ChangesGoToTheJournalAndAreFoldedIntoTheManifest) {
    TempFolder dir;
    const std::string manifest_file = dir.path + "/sw2-cache-manifest-v1.json";
    const std::string journal_file = dir.path + "/sw2-cache-manifest-v1.journal";
    core::sw2::Sw2MetaOnly meta;
    meta.boat_number = 1;
    meta.header_comments = "kept";
    ASSERT_TRUE(commit_manifest_entry(dir.path, "a.sw2", 10, 20, meta));  // the first one writes both files
    EXPECT_EQ(meta.header_comments, "kept");
    // Kept to show below that the next four changes leave the manifest file byte for byte as it
    // is.
    const std::string first = read_text(manifest_file);
    EXPECT_NE(first.find("\"headerComments\": \"kept\""), std::string::npos);
    meta.boat_number = 2;
    ASSERT_TRUE(commit_manifest_entry(dir.path, "b.sw2", 1, 2, meta));
    EXPECT_EQ(meta.header_comments, "kept");
    ASSERT_TRUE(commit_manifest_entry(dir.path, "a.sw2", 11, 21, meta));
    ASSERT_TRUE(commit_manifest_removal(dir.path, "b.sw2"));
    ASSERT_TRUE(commit_manifest_entry(dir.path, "c.sw2", 3, 4, meta));
    // Three upserts and a removal later the file is unchanged, so what the next read shows beyond
    // it comes from the journal.
    EXPECT_EQ(read_text(manifest_file), first);
    Sw2CacheManifest now = read_cache_manifest(dir.path);
    ASSERT_EQ(now.entries.size(), 2u);
    EXPECT_EQ(now.entries[0].entry_name, "a.sw2");  // replaced in place
    EXPECT_EQ(now.entries[0].size, 11u);
    EXPECT_EQ(now.entries[0].meta.boat_number, 2);
    EXPECT_EQ(now.entries[0].meta.header_comments, "kept");
    EXPECT_EQ(now.entries[1].entry_name, "c.sw2");
    // With records in the journal, the time of the manifest is that of the last change and not the
    // one in the file.
    EXPECT_EQ(now.updated_at, now.entries[1].indexed_at);
    EXPECT_FALSE(is_sw2_entry_name("sw2-cache-manifest-v1.journal"));
    EXPECT_TRUE(is_internal_cache_file("sw2-cache-manifest-v1.journal"));

    // A record cut short by a killed write is passed over; the next one still counts.
    {
        // Every record begins with its line break instead of ending with one. The record appended
        // next therefore closes this cut line by itself, and only the cut one is lost. The inner
        // block closes the stream, so the bytes are in the file before that commit.
        std::ofstream journal(journal_file, std::ios::binary | std::ios::app);
        journal << "\n{\"op\":\"upsert\",\"at\":5,\"entry\":{\"entryName\":\"torn.sw2\",\"size\":";
    }
    ASSERT_TRUE(commit_manifest_entry(dir.path, "d.sw2", 5, 6, meta));
    now = read_cache_manifest(dir.path);
    ASSERT_EQ(now.entries.size(), 3u);
    EXPECT_EQ(now.entries[2].entry_name, "d.sw2");

    // Grown as large as the manifest (and 256 KiB), the journal is folded in and starts anew.
    meta.header_comments = std::string(8192, 'n');
    // Each record carries 8192 bytes of comments, so 32 of them reach 256 KiB (262144 bytes).
    // Forty are enough to pass the limit and leave a few for the journal that follows the fold.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(commit_manifest_entry(dir.path, "e" + std::to_string(i) + ".sw2", 1, 1, meta));
    finish_manifest_folds();
    EXPECT_NE(read_text(manifest_file), first);
    EXPECT_LT(std::filesystem::file_size(journal_file), std::filesystem::file_size(manifest_file));
    now = read_cache_manifest(dir.path);
    // The three entries from before and forty new names. None may be lost or counted twice,
    // whichever of the two files it is in.
    EXPECT_EQ(now.entries.size(), 43u);
    const std::string journal = read_text(journal_file);
    // The journal's header line has no line break in front, so the number of line breaks is the
    // number of records. As each of the forty names is new, entries in the file and records in the
    // journal must add up to 43: with 35 entries folded, 8 records have to be left.
    EXPECT_EQ(json::parse(read_text(manifest_file)).value().find("entries")->as_array().size() +
                  static_cast<std::size_t>(std::count(journal.begin(), journal.end(), '\n')),
              43u);

    // A whole write (the listing's, the repair's) leaves the journal empty; a journal of an older
    // manifest is not applied to a newer one.
    const std::string old_journal = read_text(journal_file);
    // After a whole write the journal may hold its header but no record, since all changes are in
    // the manifest already.
    ASSERT_TRUE(write_cache_manifest(dir.path, now));
    EXPECT_EQ(read_text(journal_file).find('\n'), std::string::npos);
    // Puts back a journal that was begun for the manifest before this one. Its header names the
    // older time, and that is what keeps readers from applying it.
    write_bytes(journal_file, Bytes(old_journal.begin(), old_journal.end()));
    EXPECT_EQ(read_cache_manifest(dir.path).entries.size(), 43u);
    // A change made while the foreign journal is in place must still count. Were its record simply
    // appended there, readers would pass it over with the rest and still see 43 entries.
    ASSERT_TRUE(commit_manifest_removal(dir.path, "a.sw2"));
    EXPECT_EQ(read_cache_manifest(dir.path).entries.size(), 42u);
}

// The written form: two spaces a level, a line break after every opening bracket and member,
// empty containers on one line, and strings (with brackets, commas and escapes inside) as they are.
TEST(Sw2CacheManifestTest, IsWrittenPrettyPrinted) {
    // This manifest is turned into text without being stored, which is why version and time are
    // still 0: adding an entry does not set them.
    Sw2CacheManifest manifest;
    core::sw2::Sw2MetaOnly meta;
    // The catalog is free JSON, which allows any nesting. The string in it holds a comma, brackets
    // and a quote; a printer that did not keep track of strings and escapes would break the line
    // or change the depth in the middle of it.
    meta.vtk_field_catalog = json::parse(R"({"a":[1,{"b":"x,{\"}]:"}],"c":{},"d":[]})").value();
    upsert_manifest_entry(manifest, "a.sw2", 1, 2, meta);
    const std::string text = manifest_text(manifest);
    EXPECT_EQ(text.rfind("{\n  \"version\": 0,\n  \"updatedAt\": 0,\n  \"entries\": [\n    {\n      \"entryName\": \"a.sw2\",\n"
                         "      \"size\": 1,\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("        \"vtkFieldCatalog\": {\n          \"a\": [\n            1,\n            {\n"
                        "              \"b\": \"x,{\\\"}]:\"\n            }\n          ],\n          \"c\": {},\n"
                        "          \"d\": []\n        },\n"),
              std::string::npos)
        << text;
    // The text ends with the closing brace, without a line break behind it.
    EXPECT_TRUE(text.ends_with("false\n      }\n    }\n  ]\n}")) << text;
    EXPECT_EQ(manifest_text(Sw2CacheManifest{}), "{\n  \"version\": 0,\n  \"updatedAt\": 0,\n  \"entries\": []\n}");
}

// A fold gives the manifest exactly as readers saw it with its journal: entries replaced in place,
// dropped, added at the end, one of two of the same name (a manifest edited by hand) at a time,
// members in a form of their own written anew, records cut short, of no known kind or not UTF-8
// passed over (one that is not would leave a manifest that reads as empty).
TEST(Sw2CacheManifestTest, AFoldWritesTheManifestItsReadersSaw) {
    TempFolder dir;
    const std::string manifest_file = dir.path + "/sw2-cache-manifest-v1.json";
    const std::string journal_file = dir.path + "/sw2-cache-manifest-v1.journal";
    core::sw2::Sw2MetaOnly meta;
    Sw2CacheManifest manifest;
    for (const char* name : {"a.sw2", "d.sw2", "b.sw2"}) upsert_manifest_entry(manifest, name, 1, 1, meta);
    // Gives a, d, d, b, the second "d.sw2" with size 2 so that the two can be told apart. Adding
    // entries by name cannot make such a pair, so it is put into the vector directly.
    manifest.entries.insert(manifest.entries.begin() + 2, manifest.entries[1]);
    manifest.entries[2].size = 2;
    ASSERT_TRUE(write_cache_manifest(dir.path, manifest));
    // An entry with a member of no known name and in a form of its own.
    std::string text = read_text(manifest_file);
    // The new member goes into the entry of "b.sw2", which no later change touches. The fold
    // therefore has to bring this entry into the usual form by itself, or the comparison of the
    // texts below fails.
    const std::size_t b = text.find("\"entryName\": \"b.sw2\"");
    text.insert(b, "\"extra\" : [ 1 ],");
    write_bytes(manifest_file, Bytes(text.begin(), text.end()));

    meta.boat_number = 4;
    // Traced as name and size from a1 d1 d2 b1: the upsert gives a5 d1 d2 b1, the removal takes
    // the first d only, the next upsert turns the other one into d3 in place, e6 goes to the end,
    // a5 is dropped, and a7 is added at the end. That leaves d3 b1 e6 a7.
    ASSERT_TRUE(commit_manifest_entry(dir.path, "a.sw2", 5, 5, meta));
    ASSERT_TRUE(commit_manifest_removal(dir.path, "d.sw2"));
    ASSERT_TRUE(commit_manifest_entry(dir.path, "d.sw2", 3, 3, meta));
    ASSERT_TRUE(commit_manifest_entry(dir.path, "e.sw2", 6, 6, meta));
    ASSERT_TRUE(commit_manifest_removal(dir.path, "a.sw2"));
    ASSERT_TRUE(commit_manifest_entry(dir.path, "a.sw2", 7, 7, meta));
    {
        // The last record again, of another entry and with a member of no known name.
        std::string last = read_text(journal_file);
        // Cut from its line break on, the last record can be appended again as it is and starts a
        // line of its own.
        last = last.substr(last.rfind('\n'));
        const std::string was = "\"entryName\":\"a.sw2\",\"size\":7";
        std::string not_utf8 = last;
        last.replace(last.find(was), was.size(), "\"zzz\":1,\"entryName\":\"f.sw2\",\"size\":8");
        // The byte FF occurs nowhere in UTF-8. The record is whole otherwise, so only its encoding
        // can be the reason for passing it over.
        not_utf8.replace(not_utf8.find(was), was.size(), "\"entryName\":\"g\xFF.sw2\",\"size\":9");
        std::ofstream journal(journal_file, std::ios::binary | std::ios::app);
        // Four records follow the stored ones: a cut one, one of an unknown kind, the one for
        // "f.sw2", which has to be applied despite its unknown member, and the one that is not
        // UTF-8.
        journal << "\n{\"op\":\"upsert\",\"at\":9,\"entry\":{\"entryName\":\"torn.sw2\",\"size\":";
        journal << "\n{\"op\":\"rename\",\"at\":9,\"entryName\":\"e.sw2\"}";
        journal << last << not_utf8;
    }
    const Sw2CacheManifest seen = read_cache_manifest(dir.path);
    std::vector<std::string> names;
    for (const auto& e : seen.entries) names.push_back(e.entry_name + ":" + std::to_string(e.size));
    // "d.sw2" in front of "b.sw2" shows that the removal took one of the pair: had both gone, the
    // later upsert would have put it behind "b.sw2".
    EXPECT_EQ(names, (std::vector<std::string>{"d.sw2:3", "b.sw2:1", "e.sw2:6", "a.sw2:7", "f.sw2:8"}));

    ASSERT_TRUE(fold_manifest_journal(dir.path));
    const std::string folded = read_text(manifest_file);
    // What readers saw before the fold is the measure for the file after it. Version and time are
    // set apart from that: the version must be 2, and the time is the fold's own and can only be
    // taken from the file it wrote.
    Sw2CacheManifest expected = seen;
    expected.version = 2;
    expected.updated_at = json::parse(folded).value().find("updatedAt")->as_unsigned();
    // The time has to grow with a fold. With the old time kept, the journal already folded in
    // would still match the new manifest and be applied to it a second time.
    EXPECT_GT(expected.updated_at, manifest.updated_at);
    // Compared as text: a fold must write the same bytes as the printer gives for the whole
    // manifest.
    EXPECT_EQ(folded, manifest_text(expected));
    EXPECT_EQ(read_cache_manifest(dir.path).entries.size(), 5u);
    // The new manifest's journal is empty, and changes go on from there.
    EXPECT_EQ(read_text(journal_file).find('\n'), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(journal_file + ".next"));
    ASSERT_TRUE(commit_manifest_removal(dir.path, "b.sw2"));
    EXPECT_EQ(read_cache_manifest(dir.path).entries.size(), 4u);
}

// A fold stopped between replacing the manifest and renaming the new manifest's journal into
// place: readers take that journal from its name, and the next change puts it in place.
TEST(Sw2CacheManifestTest, AFoldStoppedBetweenItsRenamesLosesNothing) {
    TempFolder dir;
    const std::string journal_file = dir.path + "/sw2-cache-manifest-v1.journal";
    core::sw2::Sw2MetaOnly meta;
    Sw2CacheManifest manifest;
    upsert_manifest_entry(manifest, "a.sw2", 1, 1, meta);
    ASSERT_TRUE(write_cache_manifest(dir.path, manifest));
    ASSERT_TRUE(commit_manifest_entry(dir.path, "late.sw2", 2, 2, meta));
    // Puts the folder into the state between the two renames: the manifest is in place, and the
    // journal that belongs to it still has its ".next" name.
    std::filesystem::rename(journal_file, journal_file + ".next");
    // The journal under the usual name belongs to a manifest one time step older. Its removal of
    // "a.sw2" makes it visible if a reader applies it all the same.
    const std::string stale = "{\"contractName\":\"TillerwiseSw2CacheManifestJournal\",\"contractVersion\":1,\"baseUpdatedAt\":" +
                              std::to_string(manifest.updated_at - 1) + "}\n" +
                              "{\"op\":\"remove\",\"at\":3,\"entryName\":\"a.sw2\"}";
    write_bytes(journal_file, Bytes(stale.begin(), stale.end()));

    // Two entries need both halves to be right: "a.sw2" is kept because the old journal is
    // ignored, and "late.sw2" is found because the ".next" journal is read.
    EXPECT_EQ(read_cache_manifest(dir.path).entries.size(), 2u);
    ASSERT_TRUE(commit_manifest_entry(dir.path, "next.sw2", 3, 3, meta));
    EXPECT_FALSE(std::filesystem::exists(journal_file + ".next"));
    const Sw2CacheManifest now = read_cache_manifest(dir.path);
    ASSERT_EQ(now.entries.size(), 3u);
    // The order shows that the new record went behind the ones of the ".next" journal and did not
    // start a journal without them.
    EXPECT_EQ(now.entries[1].entry_name, "late.sw2");
    EXPECT_EQ(now.entries[2].entry_name, "next.sw2");
    EXPECT_TRUE(is_internal_cache_file("sw2-cache-manifest-v1.journal.next"));
}

TEST(Sw2CacheEntryTest, WritesReadsAndRefusesWhatIsNotARegularFile) {
    TempFolder dir;
    const Bytes log = testing::v4_log();
    // The name is given with spaces around it; the entry and the returned name have the cleaned
    // form.
    auto stat = write_cache_entry_bytes(dir.path, " race.sw2 ", log);
    ASSERT_TRUE(stat) << stat.error();
    EXPECT_EQ(stat->name, "race.sw2");
    EXPECT_EQ(stat->size, log.size());
    EXPECT_EQ(read_sw2_cache_entry_bytes(dir.path, "race.sw2").value(), log);
    // Writing an entry also puts its metadata into the manifest. The 3 is the boat number the
    // fixture gives when none is named.
    EXPECT_EQ(read_cache_manifest(dir.path).entries.at(0).meta.boat_number, 3);

    // A wrapped entry is read as stored and its metadata through the wrapper.
    const Bytes w = testing::wrapped(log);
    ASSERT_TRUE(write_cache_entry_bytes(dir.path, "w.sw2", w));
    EXPECT_EQ(read_sw2_cache_entry_bytes(dir.path, "w.sw2").value(), w);
    EXPECT_EQ(read_sw2_entry_meta(dir.path + "/w.sw2").value().boat_number, 3);
    // Half of the bytes keep the wrapper's 6-byte mark but end within the gzip data, so the entry
    // is taken for a wrapped one and fails in unpacking. Only the beginning of the message is
    // compared, as the rest gives the cause.
    Bytes cut(w.begin(), w.begin() + static_cast<long>(w.size() / 2));
    write_bytes(dir.path + "/cut.sw2", cut);
    EXPECT_EQ(read_sw2_entry_meta(dir.path + "/cut.sw2").error().rfind("Failed to gunzip cached SW2 metadata: ", 0), 0u);

    // Bytes that are no SW2 log are refused.
    EXPECT_EQ(write_cache_entry_bytes(dir.path, "junk.sw2", Bytes{1, 2, 3}).error(),
              "SW2 cache write bytes are not a readable SW2 log: Unsupported SW2 file header.");
    // A refused write leaves neither a file nor a manifest entry. The two entries are "race.sw2"
    // and "w.sw2"; "cut.sw2" went into the folder past the store and is not indexed.
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/junk.sw2"));
    EXPECT_EQ(read_cache_manifest(dir.path).entries.size(), 2u);
    EXPECT_EQ(write_cache_entry_bytes(dir.path, "e.sw2", Bytes{}).error(), "SW2 cache write bytes are empty.");

    ::symlink((dir.path + "/race.sw2").c_str(), (dir.path + "/link.sw2").c_str());
    std::filesystem::create_directory(dir.path + "/folder.sw2");
    // The link leads to a readable log, so the refusals can only come from the link itself:
    // reading, the file's details, its metadata and writing must all look at the item and not
    // follow it.
    EXPECT_EQ(read_sw2_cache_entry_bytes(dir.path, "link.sw2").error(), "SW2 cache entry is not a regular file.");
    EXPECT_EQ(stat_cache_file(dir.path + "/link.sw2").error(), "SW2 cache entry is not a regular file.");
    EXPECT_EQ(read_sw2_entry_meta(dir.path + "/link.sw2").error(), "SW2 cache entry is not a regular file.");
    EXPECT_EQ(write_cache_entry_bytes(dir.path, "link.sw2", log).error(), "SW2 cache destination is not a regular file.");
    EXPECT_EQ(remove_sw2_cache_entry(dir.path, "folder.sw2").error(), "SW2 cache entry is not a regular file.");
    EXPECT_EQ(read_sw2_cache_entry_bytes(dir.path, "gone.sw2").error(), "SW2 cache entry is unavailable.");
    // The link's target is untouched and no staged file is left behind.
    EXPECT_EQ(read_sw2_cache_entry_bytes(dir.path, "race.sw2").value(), log);
    for (const auto& item : std::filesystem::directory_iterator(dir.path)) {
        EXPECT_EQ(item.path().filename().string().rfind("twwrite-", 0), std::string::npos);
    }

    // Removing drops the manifest entry, also when the file is already gone.
    ASSERT_TRUE(remove_sw2_cache_entry(dir.path, "race.sw2"));
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/race.sw2"));
    ASSERT_TRUE(write_cache_entry_bytes(dir.path, "again.sw2", log));
    // Takes the file away past the store. The manifest still lists it, and the removal has to
    // succeed and drop the entry all the same.
    std::filesystem::remove(dir.path + "/again.sw2");
    ASSERT_TRUE(remove_sw2_cache_entry(dir.path, "again.sw2"));
    for (const auto& e : read_cache_manifest(dir.path).entries) EXPECT_EQ(e.entry_name, "w.sw2");
}

TEST(Sw2CacheStatsTest, ComparesTheManifestWithTheFolder) {
    TempFolder dir;
    // The name with a space at its end is counted as a log, since names are cleaned before they
    // are checked. The text file and the folder named like a log are not counted.
    for (const char* name : {"a.sw2", "B.SW2 ", "c.sw2"}) write_bytes(dir.path + "/" + name, testing::v4_log());
    write_bytes(dir.path + "/notes.txt", Bytes{1});
    std::filesystem::create_directory(dir.path + "/d.sw2");
    auto stats = get_sw2_cache_manifest_stats(dir.path).value();
    EXPECT_EQ(stats.sw2_entry_count, 3u);
    EXPECT_EQ(stats.manifest_entry_count, 0u);
    EXPECT_EQ(stats.missing_entry_count, 3u);
    EXPECT_TRUE(stats.needs_repair);

    std::filesystem::rename(dir.path + "/B.SW2 ", dir.path + "/B.SW2");
    // The listing is what fills the manifest here: the logs were put into the folder past the
    // store.
    ASSERT_TRUE(list_sw2_cache_entry_meta_internal(dir.path, std::nullopt, std::nullopt));
    stats = get_sw2_cache_manifest_stats(dir.path).value();
    EXPECT_EQ(stats.valid_entry_count, 3u);
    EXPECT_FALSE(stats.needs_repair);
    // A touched file: its entry is stale and the file missing.
    const auto later = std::filesystem::last_write_time(dir.path + "/a.sw2") + std::chrono::seconds(5);
    std::filesystem::last_write_time(dir.path + "/a.sw2", later);
    stats = get_sw2_cache_manifest_stats(dir.path).value();
    EXPECT_EQ(stats.stale_entry_count, 1u);
    EXPECT_EQ(stats.missing_entry_count, 1u);
    EXPECT_EQ(manifest_stats_json(stats).rfind("{\"native\":true,\"version\":2,\"updatedAt\":", 0), 0u);
}

// Sets access and modification time to a whole second, so that the order of a listing does not
// depend on how quickly the files were written.
void set_mtime(const std::string& path, int seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

TEST(Sw2CacheListingTest, ListsNewestFirstWithinTheLimitAndRebuildsTheManifest) {
    TempFolder dir;
    write_bytes(dir.path + "/old.sw2", testing::v4_log(1600000000000));
    write_bytes(dir.path + "/mid.sw2", testing::v4_log(1650000000000));
    write_bytes(dir.path + "/new.SW2", testing::v4_log(1700000000000));
    set_mtime(dir.path + "/old.sw2", 1000);
    set_mtime(dir.path + "/mid.sw2", 2000);
    set_mtime(dir.path + "/new.SW2", 3000);
    write_bytes(dir.path + "/noise.txt", Bytes{1});

    auto first = list_sw2_cache_entry_meta_internal(dir.path, 2u, std::nullopt).value();
    // Scanned counts all logs in the folder, also the one beyond the limit of 2; parsed counts
    // those listed. The text file is in neither.
    EXPECT_EQ(first.scanned, 3u);
    EXPECT_EQ(first.parsed, 2u);
    EXPECT_TRUE(first.truncated);
    ASSERT_EQ(first.entries.size(), 2u);
    EXPECT_EQ(first.entries[0].entry_name, "new.SW2");
    EXPECT_EQ(first.entries[1].file_meta.cache_entry_name, "mid.sw2");
    // The manifest is rebuilt from the listing, so one that was cut off by its limit leaves the
    // older log out of the index as well.
    EXPECT_EQ(read_cache_manifest(dir.path).entries.size(), 2u);

    // A limit of 0 does not ask for an empty list: all three logs come back and nothing is cut
    // off.
    auto all = list_sw2_cache_entry_meta_internal(dir.path, 0u, 0u).value();
    EXPECT_EQ(all.parsed, 3u);
    EXPECT_FALSE(all.truncated);
    EXPECT_EQ(all.entries[2].entry_name, "old.sw2");
    EXPECT_EQ(read_cache_manifest(dir.path).entries.size(), 3u);
    const std::string json = listing_json(all);
    EXPECT_EQ(json.rfind("{\"entries\":[{\"entry_name\":\"new.SW2\",\"handle_name\":\"new.SW2\",\"file_meta\":{\"name\":", 0),
              0u);
    EXPECT_NE(json.find("\"scanned\":3,\"parsed\":3,\"skipped\":0,\"truncated\":false,\"native\":true}"),
              std::string::npos);

    // Listed again from the manifest: the files are not opened (unreadable now, same result).
    ::chmod((dir.path + "/old.sw2").c_str(), 0);
    // The superuser can read a file whatever its mode, and the listing would then prove nothing.
    // The check runs only where the file really cannot be read.
    if (::access((dir.path + "/old.sw2").c_str(), R_OK) != 0) {
        EXPECT_EQ(list_sw2_cache_entry_meta_internal(dir.path, std::nullopt, std::nullopt).value().parsed, 3u);
    }
    ::chmod((dir.path + "/old.sw2").c_str(), 0644);

    // Random bytes, a bad name and a deleted log: skipped, skipped, dropped from the manifest.
    write_bytes(dir.path + "/random.sw2", Bytes(100, 7));
    write_bytes(dir.path + "/bad\x01name.sw2", testing::v4_log());
    std::filesystem::create_directory(dir.path + "/folder.sw2");
    std::filesystem::remove(dir.path + "/mid.sw2");
    auto after = list_sw2_cache_entry_meta_internal(dir.path, std::nullopt, std::nullopt).value();
    // The four are "new.SW2", "old.sw2", the random bytes and the log with a control character in
    // its name. The last two are skipped without failing the listing, and the folder is not
    // counted.
    EXPECT_EQ(after.scanned, 4u);
    EXPECT_EQ(after.parsed, 2u);
    EXPECT_EQ(after.skipped, 2u);
    for (const auto& e : read_cache_manifest(dir.path).entries) EXPECT_NE(e.entry_name, "mid.sw2");
    EXPECT_EQ(read_cache_manifest(dir.path).entries.size(), 2u);
}

Bytes file_bytes(const std::string& path) {
    const std::string t = read_text(path);
    return Bytes(t.begin(), t.end());
}

// Takes the number from the metadata stored in a version 4 file and not from the decoded form, so
// a member that is not there shows as a null value. The file must be one that opens.
json::Value stored_boat_number(const std::string& path) {
    auto file = core::sw2_v4::Sw2V4File::open_owned(file_bytes(path), 0);
    auto meta = (*file)->metadata_value();
    const json::Value* v = meta->find("boatNumber");
    return v ? *v : json::Value();
}

TEST(Sw2CacheRepairTest, RepairsBoatNumbersOnceAndSkipsLogsItCannotRewrite) {
    TempFolder dir;
    write_bytes(dir.path + "/v4-ok.sw2", testing::v4_log(1700000000000, 7));
    write_bytes(dir.path + "/v3-none.sw2", testing::legacy_log(3, std::nullopt));
    write_bytes(dir.path + "/v3-12.sw2", testing::legacy_log(3, 12));
    write_bytes(dir.path + "/v2-none.sw2", testing::legacy_log(2, std::nullopt));
    write_bytes(dir.path + "/random.sw2", Bytes(64, 1));
    std::filesystem::create_directory(dir.path + "/folder.sw2");
    write_bytes(dir.path + "/sw2-cache-manifest-v1.json", Bytes{'{', '}'});
    // A completion mark cut short, as a stopped write could leave it, does not count: only the
    // whole text ends the repairs, so the pass below runs.
    write_bytes(dir.path + "/boat-number-repair-v1.complete", Bytes{'T'});
    const Bytes v3_12 = file_bytes(dir.path + "/v3-12.sw2");
    const Bytes v4_ok = file_bytes(dir.path + "/v4-ok.sw2");

    auto count = repair_legacy_cache_boat_numbers(dir.path);
    ASSERT_TRUE(count) << count.error();
    // Just the version 3 log without a number is rewritten. The two that have one stay as they are
    // byte for byte, and the version 2 log, the random bytes and the folder neither count nor stop
    // the pass.
    EXPECT_EQ(*count, 1u);
    EXPECT_EQ(stored_boat_number(dir.path + "/v4-ok.sw2"), json::Value::signed_integer(7));
    EXPECT_EQ(read_sw2_entry_meta(dir.path + "/v3-none.sw2").value().boat_number, 1);
    EXPECT_EQ(file_bytes(dir.path + "/v3-12.sw2"), v3_12);
    EXPECT_EQ(file_bytes(dir.path + "/v4-ok.sw2"), v4_ok);
    // The old manifest goes with the repair, so no entry made before it can be read afterwards.
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/sw2-cache-manifest-v1.json"));
    EXPECT_EQ(read_text(dir.path + "/boat-number-repair-v1.complete"), "TillerwiseBoatNumberRepair/v1\n");

    // Once complete, a pass touches nothing.
    write_bytes(dir.path + "/late.sw2", testing::legacy_log(3, std::nullopt));
    // This log is of the kind the first pass rewrote, so its unchanged bytes show that the mark
    // stopped the second pass.
    const Bytes late = file_bytes(dir.path + "/late.sw2");
    EXPECT_EQ(repair_legacy_cache_boat_numbers(dir.path).value(), 0u);
    EXPECT_EQ(file_bytes(dir.path + "/late.sw2"), late);
    for (const auto& item : std::filesystem::directory_iterator(dir.path)) {
        EXPECT_EQ(item.path().filename().string().rfind("twwrite-", 0), std::string::npos);
    }
}

TEST(Sw2CacheRewriteTest, RewritesMetadataByVersionAndReadsItBack) {
    TempFolder dir;
    write_bytes(dir.path + "/v4.sw2", testing::wrapped(testing::v4_log()));
    write_bytes(dir.path + "/v3.sw2", testing::legacy_log(3, 4));
    // Both ways are taken: a version 4 log that has to be unwrapped first, and a plain version 3
    // log. The returned metadata must already hold the new number.
    for (const char* name : {"v4.sw2", "v3.sw2"}) {
        json::Value meta = json::Value::object();
        meta.set("boatNumber", json::Value::signed_integer(42));
        auto back = rewrite_sw2_cache_entry_metadata(dir.path, name, meta);
        ASSERT_TRUE(back) << name << ": " << back.error();
        EXPECT_EQ(back->boat_number, 42) << name;
    }
    // Stored without the wrapper after the rewrite.
    EXPECT_NE(read_text(dir.path + "/v4.sw2").rfind("TWCZ1", 0), 0u);
    EXPECT_EQ(rewrite_sw2_cache_entry_metadata(dir.path, "none.sw2", json::Value::object()).error(),
              "SW2 cache entry is unavailable.");
    write_bytes(dir.path + "/junk.sw2", Bytes(80, 0));
    const Bytes junk = file_bytes(dir.path + "/junk.sw2");
    // Bytes that are no log are refused before anything is replaced, and the file stays as it was.
    EXPECT_FALSE(rewrite_sw2_cache_entry_metadata(dir.path, "junk.sw2", json::Value::object()));
    EXPECT_EQ(file_bytes(dir.path + "/junk.sw2"), junk);
}

TEST(Sw2CacheOpenTest, PreparesTheColumnarOpenOfBothVersions) {
    TempFolder dir;
    write_bytes(dir.path + "/v4.sw2", testing::v4_log());
    write_bytes(dir.path + "/v3.sw2", testing::wrapped(testing::legacy_log(3, 2)));
    for (const char* name : {"v4.sw2", "v3.sw2"}) {
        auto open = prepare_sw2_cache_entry_open_columnar_packed(dir.path, name, std::vector<std::string>{});
        ASSERT_TRUE(open) << name << ": " << open.error();
        // The fixture makes logs of 30 rows unless told otherwise; both versions must give this
        // count, the wrapped one too.
        EXPECT_EQ(open->row_count, 30u);
        EXPECT_GE(open->timings.total_ms, open->timings.read_ms);
    }
    // There is no "x.txt" in the folder. The message about the name shows that the name is checked
    // before the file is looked for.
    EXPECT_EQ(prepare_sw2_cache_entry_open_columnar_packed(dir.path, "x.txt", std::nullopt).error(),
              "Cache entry name must identify an .sw2 file.");
}

// Answers with values the test can recognise. "queueMs" is given as a string where the store puts
// a number of its own, "stage" is a member only the preparer sets, and "rows" repeats the size of
// the bytes received, which tells whether they were unwrapped before the call.
Result<SavedLogOpenPrepared> fake_preparation(std::span<const uint8_t> bytes) {
    SavedLogOpenPrepared out;
    out.diagnostics = json::Value::object();
    out.diagnostics.set("queueMs", json::Value::string("theirs"));
    out.diagnostics.set("stage", json::Value::string("read"));
    out.meta = json::Value::object();
    out.meta.set("rows", json::Value::unsigned_integer(bytes.size()));
    out.summary = json::Value::object();
    out.payload = {'P', 'A', 'Y'};
    return out;
}

// The bytes given are the prepared copy.
Result<SavedLogOpenPrepared> unchanged_preparation(std::span<const uint8_t> bytes) {
    // An empty payload together with the flag asks the store to send the input bytes themselves as
    // the payload.
    auto out = fake_preparation(bytes);
    out->payload.clear();
    out->input_unchanged = true;
    return out;
}

// The same with a header larger than the room the reply keeps for it in front of the file.
Result<SavedLogOpenPrepared> unchanged_large_header(std::span<const uint8_t> bytes) {
    auto out = unchanged_preparation(bytes);
    out->summary.set("notes", json::Value::string(std::string(400000, 'n')));
    return out;
}

TEST(Sw2CacheOpenTest, PacksTheSavedLogPreparationBehindItsHeader) {
    TempFolder dir;
    const Bytes log = testing::v4_log();
    write_bytes(dir.path + "/plain.sw2", log);
    write_bytes(dir.path + "/wrapped.sw2", testing::wrapped(log));
    const std::string log_text(log.begin(), log.end());
    const struct {
        SavedLogOpenPreparer preparer;
        std::string payload;
    } cases[] = {{&fake_preparation, "PAY"}, {&unchanged_preparation, log_text}, {&unchanged_large_header, log_text}};
    // The preparer is one setting for the whole process. The call returns the one set before,
    // which is put back at the end so that later tests find it.
    const SavedLogOpenPreparer installed = set_saved_log_open_preparer(&fake_preparation);
    for (const auto& c : cases) {
        set_saved_log_open_preparer(c.preparer);
        for (const char* name : {"plain.sw2", "wrapped.sw2"}) {
            auto packed = prepare_saved_log_cache_entry_packed(dir.path, name, std::chrono::steady_clock::now());
            ASSERT_TRUE(packed) << packed.error();
            // Goes through uint8_t first because char may be signed: a byte of 80 hex would
            // otherwise widen to FFFFFF80 and spoil the length put together from it.
            const auto byte = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>((*packed)[i])); };
            // The reply starts with the length of its header in four bytes, lowest first: 2C 01 00
            // 00 is 44 + 256 = 300. The header follows, and then the payload up to the end.
            const uint32_t n = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
            ASSERT_EQ(packed->size(), 4u + n + c.payload.size()) << name;
            const std::string header = packed->substr(4, n);
            EXPECT_EQ(header.rfind("{\"contractName\":\"TillerwiseSavedLogOpenPreparation\",\"contractVersion\":1,"
                                   "\"diagnostics\":{\"acquisitionMs\":", 0),
                      0u)
                << header.substr(0, 200);
            auto parsed = json::parse(header).value();
            const json::Value& diagnostics = *parsed.find("diagnostics");
            // The store's number has to win over the preparer's string of the same name, while
            // "stage", which the store does not set, has to come through.
            EXPECT_TRUE(diagnostics.find("queueMs")->is_number());
            EXPECT_EQ(diagnostics.find("cacheEntryName")->as_string(), name);
            EXPECT_EQ(diagnostics.find("stage")->as_string(), "read");
            // The size of the plain log in both cases: the preparer gets a wrapped entry already
            // unpacked.
            EXPECT_EQ(parsed.find("meta")->find("rows")->as_unsigned(), log.size());
            EXPECT_TRUE(packed->compare(4 + n, std::string::npos, c.payload) == 0) << name;
        }
    }
    EXPECT_EQ(prepare_saved_log_cache_entry_packed(dir.path, "x.txt", std::chrono::steady_clock::now()).error(),
              "Cache entry name must identify an .sw2 file.");
    // Both ways of opening must report an absent entry with the same text.
    EXPECT_EQ(prepare_saved_log_cache_entry_packed(dir.path, "missing.sw2", std::chrono::steady_clock::now()).error(),
              prepare_sw2_cache_entry_open_columnar_packed(dir.path, "missing.sw2", std::nullopt).error());
    set_saved_log_open_preparer(installed);
}

// Names of temporary files in `folder` (none of them is an import stage here).
std::vector<std::string> temp_files(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        const std::string name = item.path().filename().string();
        if (name.ends_with(".tmp")) out.push_back(name);
    }
    return out;
}

// The number of entries marks the version of the file. With 1 and 3000 the two differ widely in
// size, so a file mixed from both could not pass for either.
video_media::VideoMediaRegistry registry_of(std::size_t entries) {
    video_media::VideoMediaRegistry registry;
    for (std::size_t i = 0; i < entries; ++i) {
        registry.entries["id-" + std::to_string(i)] = "/media/folder/clip-" + std::to_string(i) + ".mp4";
    }
    return registry;
}

// A child that rewrites one entry, the manifest and the media registry over and over is killed
// at random moments: each file is always one whole version that reads, and the next start (a
// new process opening the stores) leaves no temporary file behind.
TEST(Sw2CacheCrashTest, AKilledWriterLeavesWholeFilesAndTheNextStartNoTemporaryFile) {
    TempFolder data;
    const std::string dir = data.path + "/" + std::string(kCacheFolderName);
    std::filesystem::create_directories(dir);  // not through the stores: their sweep is once per process
    const std::string registry_file = data.path + "/" + std::string(video_media::kRegistryName);
    // Two logs with different times and boat numbers. The child writes them in turn, and a file
    // put together from parts of both equals neither.
    const Bytes a = testing::v4_log(1600000000000, 1);
    const Bytes b = testing::v4_log(1700000000000, 2);
    const auto small = registry_of(1), large = registry_of(3000);
    ASSERT_TRUE(write_cache_entry_bytes(dir, "log.sw2", a));
    ASSERT_TRUE(video_media::write_registry(registry_file, small));
    // The trace shows the seed when a check fails, so the same delays can be drawn again; where
    // exactly a kill hits the child still depends on the scheduling.
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    int left_behind = 0;
    uint64_t next = 0;  // the number of the child's first commit of a round
    for (int round = 0; round < 60; ++round) {
        // The child reports the number of each commit through this pipe once it is stored. What it
        // wrote there outlives the kill and tells the parent which commits must be found.
        int acks[2];
        ASSERT_EQ(::pipe(acks), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(acks[0]);
            for (uint64_t i = next;; ++i) {
                (void)write_cache_entry_bytes(dir, "log.sw2", i % 2 ? a : b);
                core::sw2::Sw2MetaOnly meta;
                meta.boat_number = static_cast<int64_t>(i);
                // One commit in eight goes through a whole rewrite of the manifest and the others
                // through the journal, so kills can hit both ways. Fifty names are used in turn,
                // and the size holds the commit's number, by which the parent can tell how new an
                // entry is.
                if (i % 8 == 0) {
                    Sw2CacheManifest m = read_cache_manifest(dir);
                    upsert_manifest_entry(m, "x" + std::to_string(i % 50) + ".sw2", i, i, meta);
                    (void)write_cache_manifest(dir, m);
                } else if (!commit_manifest_entry(dir, "x" + std::to_string(i % 50) + ".sw2", i, i, meta)) {
                    // A commit that failed is not reported, as the parent would otherwise look for
                    // an entry that was never stored.
                    continue;
                }
                // Reported once it is stored: a later read must find it.
                if (::write(acks[1], &i, sizeof i) != static_cast<ssize_t>(sizeof i)) ::_exit(1);
                (void)video_media::write_registry(registry_file, i % 2 ? small : large);
            }
        }
        ::close(acks[1]);
        ::usleep(std::uniform_int_distribution<useconds_t>(500, 20000)(random));
        ::kill(child, SIGKILL);
        // The child has to be gone before its files are read; until the wait returns it could
        // still be in the middle of a write.
        int status = 0;
        ::waitpid(child, &status, 0);
        std::optional<uint64_t> last;
        // Reads up to the end of the pipe, which comes because the parent closed its own writing
        // end and the child is dead. Nothing is read if the kill came before the first report, and
        // the commits are not checked in that round.
        for (uint64_t i = 0; ::read(acks[0], &i, sizeof i) == static_cast<ssize_t>(sizeof i);) last = i;
        ::close(acks[0]);
        if (last) {
            // Each of the last 50 reported commits is there, or a later one of its name.
            const Sw2CacheManifest m = read_cache_manifest(dir);
            // Fifty numbers in a row touch each name once. After 120 these are 71 to 120; after 10
            // they are 0 to 10, as the subtraction would wrap around below zero in an unsigned
            // number.
            for (uint64_t i = *last >= 49 ? *last - 49 : 0; i <= *last; ++i) {
                const std::string name = "x" + std::to_string(i % 50) + ".sw2";
                const auto found = std::find_if(m.entries.begin(), m.entries.end(),
                                                [&](const Sw2CacheManifestEntry& e) { return e.entry_name == name; });
                ASSERT_NE(found, m.entries.end()) << "round " << round << ": " << name;
                // Larger is allowed because the kill can fall between storing and reporting. With
                // 120 reported last, commit 121 may already be stored, and "x21.sw2" then has size
                // 121 instead of 71.
                EXPECT_GE(found->size, i) << "round " << round << ": " << name;
            }
            // The next child goes on behind the last report. A commit stored but not reported is
            // then done again with its own number, so the sizes of a name do not go back.
            next = *last + 1;
        }
        const Bytes now = file_bytes(dir + "/log.sw2");
        EXPECT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
        // The file is parsed on its own as well, because reading a damaged manifest gives an empty
        // one and no error.
        EXPECT_TRUE(json::parse(read_text(dir + "/sw2-cache-manifest-v1.json"))) << "round " << round;
        EXPECT_EQ(read_cache_manifest(dir).version, 2u);
        auto registry = video_media::read_registry(registry_file);
        ASSERT_TRUE(registry) << "round " << round << ": " << registry.error();
        EXPECT_TRUE(registry->entries.size() == 1 || registry->entries.size() == 3000) << "round " << round;

        // Counted before the next start clears them away. How many there are is a matter of
        // chance, so the number is recorded and not checked.
        left_behind += static_cast<int>(temp_files(dir).size() + temp_files(data.path).size());
        // A process clears a folder once, when it first opens the store. Each round therefore
        // needs a new process; in the parent the call would do its work in the first round only.
        const pid_t start = ::fork();
        ASSERT_GE(start, 0);
        if (start == 0) {
            const bool opened = sw2_cache_dir_in(data.path) && video_media::registry_path_in(data.path);
            ::_exit(opened ? 0 : 1);
        }
        ::waitpid(start, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(temp_files(dir), std::vector<std::string>()) << "round " << round;
        EXPECT_EQ(temp_files(data.path), std::vector<std::string>()) << "round " << round;
    }
    RecordProperty("temporary_files_left_by_kills", left_behind);
    auto listing = list_sw2_cache_entry_meta_internal(dir, std::nullopt, std::nullopt).value();
    // The "x" names exist in the manifest alone. The one log in the folder is all that a listing
    // may find.
    EXPECT_EQ(listing.scanned, 1u);
}

// The sweep removes what no live write holds, and nothing that a write still has open, nor
// other names or other kinds of items.
TEST(Sw2CacheCrashTest, TheSweepSparesLiveWritesAndOtherFiles) {
    TempFolder dir;
    const auto is_temp = [](std::string_view name) { return name.starts_with("twwrite-") && name.ends_with(".tmp"); };
    // The open descriptor is what marks the file as belonging to a live write; it is held until
    // the second sweep.
    const int live = platform::create_owned_temp_file(dir.path + "/twwrite-1-1-direct.tmp", 0644);
    ASSERT_GE(live, 0);
    EXPECT_LT(platform::create_owned_temp_file(dir.path + "/twwrite-1-1-direct.tmp", 0644), 0);  // never shared
    dir.file("twwrite-1-2-direct.tmp", "left by a killed write");
    dir.file("log.sw2", "x");
    std::filesystem::create_directory(dir.path + "/twwrite-1-3-direct.tmp");
    // One file goes, the one that no descriptor holds. The live one and the folder have names that
    // match too and must stay.
    EXPECT_EQ(platform::remove_abandoned_temp_files(dir.path, is_temp), 1u);
    EXPECT_TRUE(std::filesystem::exists(dir.path + "/twwrite-1-1-direct.tmp"));
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/twwrite-1-2-direct.tmp"));
    ::close(live);
    // With the descriptor closed the same file counts as left behind, and now it is the one
    // removed.
    EXPECT_EQ(platform::remove_abandoned_temp_files(dir.path, is_temp), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/twwrite-1-1-direct.tmp"));
    EXPECT_TRUE(std::filesystem::exists(dir.path + "/log.sw2"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path + "/twwrite-1-3-direct.tmp"));
}

}  // namespace
}  // namespace tillerwise::shell::sw2::cache
