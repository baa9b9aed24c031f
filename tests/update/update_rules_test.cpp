// The updater's rules without the network: the feed's manifest, minisign signatures made by
// the minisign tool (both forms, another key, a changed file or trusted comment, data that is not minisign's) and
// unpacking: hostile archives (entries or chains of links that leave their folder, hard links, devices, bombs)
// leave nothing on disk, the bounds hold at their values, and sparse files come out byte for byte.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "update/archive_unpack.h"
#include "update/minisign.h"
#include "update/release_manifest.h"
#include "update/update_fixtures.h"

namespace tessel::update {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using test::MinisignKey;
using test::TempFolder;

TEST(ReleaseManifest, ReadsTheTargetsEntryOrTheTopLevelArchive) {
    auto platforms = read_release_manifest(
        R"({"version":"0.6.0","notes":"Fixes","pub_date":"2026-12-01T00:00:00Z",
            "platforms":{"windows-x86_64":{"url":"https://w/a","signature":"w"},
                         "linux-x86_64":{"url":"https://l/a.tar.gz","signature":"c2ln"}}})",
        UPDATE_TARGET);
    ASSERT_TRUE(platforms) << platforms.error().text;
    EXPECT_EQ(platforms->version, "0.6.0");
    EXPECT_EQ(platforms->notes, "Fixes");
    EXPECT_EQ(platforms->pub_date, "2026-12-01T00:00:00Z");
    EXPECT_EQ(platforms->url, "https://l/a.tar.gz");
    EXPECT_EQ(platforms->signature, "c2ln");
    // The whole parsed manifest is kept in raw, the entries for other targets included, because
    // release_metadata hands it on as rawJson.
    EXPECT_EQ(platforms->raw["platforms"].size(), 2u);

    auto top = read_release_manifest(R"({"version":"0.6.0","url":"https://t/a","signature":"s"})", UPDATE_TARGET);
    ASSERT_TRUE(top);
    EXPECT_EQ(top->url, "https://t/a");
    // Absent notes are an empty optional, not an error, so a feed needs no more than a version, an
    // address and a signature.
    EXPECT_FALSE(top->notes);
}

// Six bodies get the general text: cut-off JSON, an array, no version, a version that is no
// number, no archive, and "platforms" as an array. The last one is a sound manifest without an
// entry for this target, and its text names the target instead.
TEST(ReleaseManifest, RefusesWhatIsNotAManifestForThisTarget) {
    struct Case {
        const char* body;
        const char* text;
    } cases[] = {
        {"{\"version\":", RELEASE_NOT_FOUND},
        {"[]", RELEASE_NOT_FOUND},
        {R"({"url":"https://a","signature":"s"})", RELEASE_NOT_FOUND},
        {R"({"version":"six","url":"https://a","signature":"s"})", RELEASE_NOT_FOUND},
        {R"({"version":"0.6.0"})", RELEASE_NOT_FOUND},
        {R"({"version":"0.6.0","platforms":[]})", RELEASE_NOT_FOUND},
        {R"({"version":"0.6.0","platforms":{"windows-x86_64":{"url":"https://a","signature":"s"}}})",
         "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto manifest = read_release_manifest(c.body, UPDATE_TARGET);
        ASSERT_FALSE(manifest);
        EXPECT_EQ(manifest.error().text, c.text);
        // The general text does not say what was wrong, so exactly one cause must come with it.
        // The missing-platform text already explains itself, and its causes are left unchecked.
        if (manifest.error().text == RELEASE_NOT_FOUND) {
            EXPECT_EQ(manifest.error().causes.size(), 1u);
        }
    }
}

// Gives each test a new key pair and a small file standing for the archive. The signature checks
// read the file as plain bytes, so it need not be a real archive.
class MinisignTest : public ::testing::Test {
protected:
    // RefusesAnotherKeyAChangedFileOrCommentAndBadData writes this same text back after its
    // changed-file case. The two strings must stay equal, or the cases after it would run against
    // a file nobody signed.
    void SetUp() override {
        file = folder.path + "/archive.tar.gz";
        std::ofstream(file, std::ios::binary) << "the archive's bytes";
    }
    // Decodes the key, then the signature, then verifies, and returns the first failure as it is.
    // With the key first, an empty key setting is reported even when the signature is good.
    Expected<void, UpdateError> verify(const std::string& signature_setting, const std::string& key_setting) {
        auto key = decode_public_key(key_setting);
        if (!key) return Unexpected(key.error());
        auto signature = decode_signature(signature_setting);
        if (!signature) return Unexpected(signature.error());
        return verify_file(file, *signature, *key);
    }
    // The signed file and the ".minisig" beside it live here, while the key pair has a folder of
    // its own. A second MinisignKey can therefore sign the same file without touching this key.
    TempFolder folder;
    std::string file;
    MinisignKey key;
};

TEST_F(MinisignTest, VerifiesBothFormsAndTheKeyIdText) {
    const std::string setting = key.pubkey_setting();
    // 152 base64 symbols are 38 groups of four, which is 112 to 114 bytes of key file. Another
    // length means that the text of the key file has changed its form.
    EXPECT_EQ(setting.size(), 152u);  // the length the build setting has for every minisign key
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "pre-hashed");
        const std::string signature = key.sign(file, legacy);
        // The form is read from the signature itself and not passed in by the caller, so verify
        // below takes the same path for both forms.
        EXPECT_EQ(decode_signature(signature)->prehashed, !legacy);
        auto verified = verify(signature, setting);
        // error() may be read only when verification failed, hence the condition in front of it.
        EXPECT_TRUE(verified) << (verified ? "" : verified.error().causes.at(0).text);
    }
    // A feed that wraps the signature's base64 text (a line break every 76 symbols) is read the same.
    const std::string one_line = key.sign(file);
    // The loop also ends the last piece with a line break, so the decoder has to skip breaks at
    // the end of the text as well as between the lines.
    std::string wrapped;
    for (std::size_t at = 0; at < one_line.size(); at += 76) wrapped += one_line.substr(at, 76) + "\r\n";
    EXPECT_TRUE(verify(wrapped, setting));
    // minisign writes the key's id as text into the comment line of the public key file. Finding
    // our own rendering there proves that byte order and digits agree with what the tool shows a
    // packager.
    const std::string pub = test::slurp(key.folder.path + "/key.pub");
    EXPECT_NE(pub.find(key_id_text(decode_public_key(setting)->key_id)), std::string::npos) << pub;
}

// Every case starts from material that verifies and spoils one part of it. The expected text then
// tells data that is well formed but does not verify (SIGNATURE_FAILED) from data that cannot be
// read as a key or signature (INVALID_MINISIGN).
TEST_F(MinisignTest, RefusesAnotherKeyAChangedFileOrCommentAndBadData) {
    const std::string setting = key.pubkey_setting();
    const std::string good = key.sign(file);
    // Read before the table below is built: other.sign(file) writes its signature to this same
    // path and would replace the one wanted here.
    const std::string minisig = test::slurp(file + ".minisig");
    MinisignKey other;
    // The search text is 18 characters long, so adding 18 lands on the comment's first character.
    // The leading line break matters: without it the search would stop inside "untrusted comment:
    // " on the first line, which the signature does not cover.
    const auto comment = minisig.find("\ntrusted comment: ") + 18;
    std::string changed_comment = minisig;
    // The default comment starts with "qova". Four letters are replaced by four, so the file stays
    // well formed and just the signed text differs.
    changed_comment.replace(comment, 4, "QOVA");

    struct Case {
        const char* name;
        std::string signature;
        std::string key;
        std::string file_bytes;  // empty: the file as signed
        const char* text;
    } cases[] = {
        {"signed by another key", other.sign(file), setting, "", SIGNATURE_FAILED},
        {"a changed file", good, setting, "the archive's bytes, changed", SIGNATURE_FAILED},
        {"a changed trusted comment", test::base64(changed_comment), setting, "", SIGNATURE_FAILED},
        {"a signature that is not base64", "not base64!", setting, "", INVALID_MINISIGN},
        {"a signature that is not a .minisig file", test::base64("untrusted comment: x\nRWQ=\n"), setting, "",
         INVALID_MINISIGN},
        {"no key configured", good, "", "", INVALID_MINISIGN},
        {"a key that is not a key file", good, test::base64("RWQ\n"), "", INVALID_MINISIGN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary stream is closed at the end of the statement, so the bytes are on disk
        // before verify reads them.
        if (!c.file_bytes.empty()) std::ofstream(file, std::ios::binary) << c.file_bytes;
        auto verified = verify(c.signature, c.key);
        // Put back before the assertions, because the later cases need the file as it was signed.
        if (!c.file_bytes.empty()) std::ofstream(file, std::ios::binary) << "the archive's bytes";
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error().text, c.text);
        // The text is the same for several faults, so the cause is what tells them apart in a
        // report.
        EXPECT_FALSE(verified.error().causes.empty());
    }
}

// The archive's top folder is dropped on the way out: qova-tessel-0.6.0/bin/qova-tessel becomes
// out/bin/qova-tessel. The destination does not exist beforehand; unpacking creates it.
TEST(ArchiveUnpack, UnpacksTheTopFoldersContents) {
    TempFolder folder;
    const std::string archive = folder.path + "/a.tar.gz";
    test::write_archive(archive, test::release_tree("0.6.0"));
    const fs::path out = folder.path + "/out";
    auto unpacked = unpack_archive(archive, out);
    ASSERT_TRUE(unpacked) << unpacked.error().text;
    EXPECT_EQ(test::slurp((out / "bin/qova-tessel").string()), test::version_program("0.6.0"));
    // The execute bit has to survive from the entry's mode 0755, or the installed program could
    // not be started.
    EXPECT_EQ(fs::status(out / "bin/qova-tessel").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    // The link keeps its relative target as written. It still works after the version's folder is
    // moved, which a resolved path would not.
    EXPECT_EQ(fs::read_symlink(out / "share/qova-tessel-program"), "../bin/qova-tessel");
}

// The names below `root`, folders marked with "/".
std::set<std::string> names_below(const fs::path& root) {
    std::set<std::string> out;
    // The iterator does not follow links to folders by default, so a link planted by an archive is
    // listed but not walked. is_directory() does follow links, hence the extra is_symlink() test
    // before a name gets its "/".
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.insert(fs::relative(it->path(), root).string() + (it->is_directory() && !it->is_symlink() ? "/" : ""));
    return out;
}

// The planted entries come after a complete, well-formed release tree. An unpacker that wrote
// entries as it met them would already have put the program on disk when it reached the bad one,
// and the leftover check would show it.
TEST(ArchiveUnpack, HostileArchivesLeaveNothingBehind) {
    using E = ArchiveEntry;
    const std::string top = "qova-tessel-0.6.0/";
    // The same folder 10001 times, so entries are counted as they stand in the archive and
    // repeated names are not merged. With the five entries of the release tree the archive holds
    // 10006, past the bound of 10000.
    std::vector<ArchiveEntry> many(10001, E{E::Folder, top, ""});
    // Links must be followed, not just read as text. In d/d/d/../../../etc the name d leads to
    // ".", so three steps down stay in the top folder and three steps up leave it, though the text
    // alone seems to end at etc inside. For share/up the link b is planted later, so its target
    // can be judged only once all headers are known.
    struct Case {
        const char* name;
        std::vector<ArchiveEntry> planted;
        const char* text;
    } cases[] = {
        {"a ../ path", {{E::File, top + "../evil", "x"}},
         "The update archive was refused: the path qova-tessel-0.6.0/../evil leaves its folder"},
        {"an absolute path", {{E::File, "/tmp/tessel-evil", "x"}},
         "The update archive was refused: the absolute path /tmp/tessel-evil"},
        {"a second top folder", {{E::File, "elsewhere/x", "x"}},
         "The update archive was refused: the path elsewhere/x is outside the top folder qova-tessel-0.6.0"},
        {"a link pointing out", {{E::Link, top + "bin/out", "../../../outside"}},
         "The update archive was refused: the link qova-tessel-0.6.0/bin/out points to ../../../outside, outside its "
         "folder"},
        {"an absolute link", {{E::Link, top + "bin/etc", "/etc"}},
         "The update archive was refused: the link qova-tessel-0.6.0/bin/etc points to /etc, outside its folder"},
        {"a chain of links through a link to its own folder",
         {{E::Link, top + "d", "."}, {E::Link, top + "etc", "d/d/d/../../../etc"}},
         "The update archive was refused: the link qova-tessel-0.6.0/etc points to d/d/d/../../../etc, outside its "
         "folder"},
        {"a chain through a link that comes later",
         {{E::Link, top + "share/up", "../b/.."}, {E::Link, top + "b", "bin/.."}},
         "The update archive was refused: the link qova-tessel-0.6.0/share/up points to ../b/.., outside its folder"},
        {"a chain through a folder's link", {{E::Link, top + "s", "share"}, {E::Link, top + "bin/x", "../s/../../x"}},
         "The update archive was refused: the link qova-tessel-0.6.0/bin/x points to ../s/../../x, outside its folder"},
        {"a loop of links", {{E::Link, top + "p", "q"}, {E::Link, top + "q", "p"}},
         "The update archive was refused: the link qova-tessel-0.6.0/p leads through too many links"},
        {"a file written through a link",
         {{E::Link, top + "here", "."}, {E::File, top + "here/../../escaped", "x"}},
         "The update archive was refused: the path qova-tessel-0.6.0/here/../../escaped leaves its folder"},
        {"a file written through a link to a folder", {{E::Link, top + "d", "bin"}, {E::File, top + "d/x", "x"}},
         "The update archive was refused: the path qova-tessel-0.6.0/d/x goes through a link"},
        {"a hard link out", {{E::HardLink, top + "bin/passwd", "/etc/passwd"}},
         "The update archive was refused: the hard link qova-tessel-0.6.0/bin/passwd -> /etc/passwd"},
        {"a hard link inside", {{E::HardLink, top + "bin/again", top + "bin/qova-tessel"}},
         "The update archive was refused: the hard link qova-tessel-0.6.0/bin/again -> qova-tessel-0.6.0/bin/qova-tessel"},
        {"a device", {{E::Device, top + "bin/null", ""}},
         "The update archive was refused: the entry qova-tessel-0.6.0/bin/null is neither a file, a folder nor a link"},
        {"a named pipe", {{E::Fifo, top + "bin/pipe", ""}},
         "The update archive was refused: the entry qova-tessel-0.6.0/bin/pipe is neither a file, a folder nor a link"},
        {"more entries than the bound", many, "The update archive was refused: it holds more than 10000 entries"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that leftovers of one cannot hide or cause a failure in
        // the next.
        TempFolder folder;
        auto entries = test::release_tree("0.6.0");
        entries.insert(entries.end(), c.planted.begin(), c.planted.end());
        const std::string archive = folder.path + "/a.tar.gz";
        test::write_archive(archive, entries);
        // Neither inner nor out exists yet, which lets the check below see whether a refused
        // unpacking removed the destination.
        auto unpacked = unpack_archive(archive, folder.path + "/inner/out");
        ASSERT_FALSE(unpacked);
        EXPECT_EQ(unpacked.error().text, c.text);
        auto left = names_below(folder.path);
        left.erase("inner/");  // the destination's parent, made for it unless the headers were refused first
        // The whole set is compared, so a temporary file or a half-made folder under any name
        // fails the case.
        EXPECT_EQ(left, std::set<std::string>{"a.tar.gz"});
        // The absolute path lies outside the test's folder, where names_below does not look.
        EXPECT_FALSE(fs::exists("/tmp/tessel-evil"));
    }
}

// "A 3 MB archive installed a 3 GiB file": the header alone shows the size, and nothing is unpacked.
TEST(ArchiveUnpack, AFileLargerThanTheBoundIsRefusedFromItsHeader) {
    TempFolder folder;
    const std::string archive = folder.path + "/bomb.tar.gz";
    // 3 << 30 is 3221225472 bytes, three times the bound. The shift is done in 64 bits because the
    // result does not fit an int.
    test::write_header_only(archive, "qova-tessel-0.6.0/bin/qova-tessel", std::uint64_t(3) << 30);
    auto unpacked = unpack_archive(archive, folder.path + "/out");
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().text, "The update archive was refused: it unpacks to more than 1073741824 bytes");
    // Not even the destination folder may appear, since the size in the header is enough to refuse
    // the archive.
    EXPECT_EQ(names_below(folder.path), std::set<std::string>{"bomb.tar.gz"});
}

TEST(ArchiveUnpack, TheBoundsHoldAtTheirValues) {
    TempFolder folder;
    const std::string archive = folder.path + "/a.tar.gz";
    const auto tree = test::release_tree("0.6.0");
    test::write_archive(archive, tree);
    // File contents alone count towards the byte bound. For 0.6.0 that is 35 bytes of program and
    // 16 of desktop entry, 51 in all; folders and links add nothing.
    std::uint64_t bytes = 0;
    for (const auto& entry : tree)
        if (entry.kind == ArchiveEntry::File) bytes += entry.content.size();
    // Five here: the top folder's own entry counts too, as do the second folder, the two files and
    // the link.
    const std::uint64_t entries = tree.size();
    struct Case {
        const char* name;
        // The members are the bytes, the entries and the free space wanted, in that order. The
        // first three cases leave the last at its default; 1 << 62 bytes is more than a test
        // machine's disk has.
        UnpackBounds bounds;
        const char* text;  // empty: unpacked
    } cases[] = {
        {"at both bounds", {bytes, entries}, ""},
        {"a byte over", {bytes - 1, entries}, "it unpacks to more than"},
        {"an entry over", {bytes, entries - 1}, "it holds more than"},
        {"more free space wanted than there is", {bytes, entries, std::uint64_t(1) << 62},
         "The update archive could not be unpacked: not enough free space in "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = folder.path + "/out";
        auto unpacked = unpack_archive(archive, out, c.bounds);
        if (std::string(c.text).empty()) {
            ASSERT_TRUE(unpacked) << unpacked.error().text;
            EXPECT_EQ(test::slurp((out / "bin/qova-tessel").string()), test::version_program("0.6.0"));
            // The cases share one destination. Left in place, it would show up in the exact folder
            // listing of the refused cases that follow.
            fs::remove_all(out);
            continue;
        }
        ASSERT_FALSE(unpacked);
        // Part of the text is compared, because the rest holds the bound's number or the path of
        // the temporary folder.
        EXPECT_NE(unpacked.error().text.find(c.text), std::string::npos) << unpacked.error().text;
        EXPECT_EQ(names_below(folder.path), std::set<std::string>{"a.tar.gz"});
    }
}

// Sparse files as GNU tar stores them, in both its formats: holes in the middle and at the end come out as holes
// of the same length, so the file is the one packed, byte for byte; one whose full size is past the bound is refused
// however few bytes of data it holds.
TEST(ArchiveUnpack, SparseFilesComeOutExactly) {
    TempFolder folder;
    // tar packs this folder by name, so it becomes the archive's top folder and needs the name a
    // release has.
    const fs::path tree = fs::path(folder.path) / "qova-tessel-0.6.0";
    fs::create_directories(tree / "bin");
    std::ofstream(tree / "bin/qova-tessel") << test::version_program("0.6.0");
    const fs::path sparse = tree / "share/sparse.bin";
    fs::create_directories(sparse.parent_path());
    {
        // Writing after a seek past the end leaves a hole. The data lies at 0 (9 bytes), at 1 MiB
        // (70000 bytes) and at 3 MiB (4 bytes), and the stream has to be closed before the file is
        // resized and read.
        std::ofstream out(sparse, std::ios::binary);
        out << "the start";
        out.seekp(1 << 20);
        out << std::string(70000, 'm');  // data in the middle
        out.seekp(3 << 20);
        out << "more";
    }
    // No data follows this last hole, so an unpacker that just seeks from one piece of data to the
    // next would end the file at 3 MiB and 4 bytes. The length has to be set from the header.
    fs::resize_file(sparse, 6 << 20);  // ends in a hole
    const std::string packed = test::slurp(sparse.string());
    for (const char* format : {"gnu", "posix"}) {
        SCOPED_TRACE(format);
        const std::string archive = folder.path + "/" + format + ".tar.gz";
        test::write_sparse_archive(archive, folder.path, "qova-tessel-0.6.0", format);
        const fs::path out = fs::path(folder.path) / (std::string(format) + "-out");
        auto unpacked = unpack_archive(archive, out);
        ASSERT_TRUE(unpacked) << unpacked.error().text;
        EXPECT_EQ(fs::file_size(out / "share/sparse.bin"), 6u << 20);
        // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both strings of 6
        // MiB.
        EXPECT_TRUE(test::slurp((out / "share/sparse.bin").string()) == packed);
        struct stat st {};
        ASSERT_EQ(::stat((out / "share/sparse.bin").c_str(), &st), 0);
        // st_blocks counts units of 512 bytes. The data is about 70 KB, so staying below 1 MiB
        // leaves room for the file system's block size, while a file written out in full would
        // take 6 MiB.
        EXPECT_LT(std::uint64_t(st.st_blocks) * 512, std::uint64_t(1) << 20);  // the holes stayed holes
    }

    // Lengthening the file adds to its hole and writes no data, so the packed archive stays small
    // while the size it declares is five times the bound.
    fs::resize_file(sparse, std::uint64_t(5) << 30);  // 5 GiB, nearly all hole
    const std::string huge = folder.path + "/huge.tar.gz";
    test::write_sparse_archive(huge, folder.path, "qova-tessel-0.6.0", "posix");
    auto refused = unpack_archive(huge, folder.path + "/huge-out");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "The update archive was refused: it unpacks to more than 1073741824 bytes");
    // The full size, holes included, is what counts against the bound, and it is checked before
    // the destination is made.
    EXPECT_FALSE(fs::exists(folder.path + "/huge-out"));
}

}  // namespace
}  // namespace tessel::update
