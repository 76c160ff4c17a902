#include "search/find_word.hpp"
#include "search/fold.hpp"
#include "search/name_table.hpp"
#include "search/snapshot.hpp"

#include <gtest/gtest.h>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <random>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace tarvelin::search {
namespace {

TEST(SearchFold, FoldsCaseWidthAndCompatibilityForms) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Wedding.MP4", "wedding.mp4"},
        {"ＡＢＣ１２３", "abc123"},  // full-width letters and digits
        {"Straße", "strasse"},       // case folding, not only lower-casing
        {"ｶﾞｷﾞ", "ガギ"},            // half-width katakana with voiced marks
        {"①②", "12"},
        {"电影", "电影"},
        {"ÉCOLE", "école"},
    };
    for (const auto& [text, folded] : cases) EXPECT_EQ(fold_text(text), folded) << text;
}

// ICU's NFKC case folding taken the long way, through UTF-16: what every name's folding must
// equal, whichever road fold_text takes.
std::string icu_folded(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCCasefoldInstance(status);
    const icu::UnicodeString folded =
        normalizer->normalize(icu::UnicodeString::fromUTF8(text), status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    std::string out;
    folded.toUTF8String(out);
    return out;
}

TEST(SearchFold, EqualsIcuForEveryAsciiCharacterAndForOtherText) {
    std::vector<std::string> cases;
    // Each ASCII character alone and between letters, controls and DEL included: the ASCII
    // road must agree with ICU on all of them.
    for (int c = 1; c < 0x80; ++c) {
        cases.push_back(std::string(1, static_cast<char>(c)));
        cases.push_back("Ab" + std::string(1, static_cast<char>(c)) + "Yz");
    }
    cases.insert(cases.end(), {
                                  "Wedding Trip 2019.MP4",
                                  "",
                                  "a\tb",
                                  // One non-ASCII character sends the whole name to ICU.
                                  "Wedding ＴＲＩＰ.mp4",
                                  "ﬁle Ⅻ ㎒.mkv",            // ligature, roman numeral, unit sign
                                  "e\u0301cole",             // combining accent composed
                                  "soft\u00ADhyphen",        // default ignorable, dropped
                                  "ΣΊΣΥΦΟΣ ΌΣΟΣ",            // Greek sigmas
                                  "\u212A\u00C5",            // Kelvin and Angstrom signs
                                  "\u1100\u1161\u11A8.jpg",  // conjoining jamo to one syllable
                                  "婚礼-Beach-电影_12",
                                  "İstanbul",
                              });
    for (const auto& text : cases) {
        EXPECT_EQ(fold_text(text), icu_folded(text)) << "text: " << text;
    }
    // Appending leaves what was there before.
    std::string out = "Keep|";
    append_folded(out, "ABC");
    append_folded(out, "ＤＥＦ");
    EXPECT_EQ(out, "Keep|abcdef");
}

TEST(SearchFold, QueryWordsSplitOnAnySpaceWithoutRepeats) {
    EXPECT_EQ(query_words("生日　快乐"), (std::vector<std::string>{"生日", "快乐"}));  // U+3000
    EXPECT_EQ(query_words("  Foo\tfoo ＦＯＯ bar "), (std::vector<std::string>{"foo", "bar"}));
    EXPECT_EQ(query_words("a\x01"
                          "b"),
              (std::vector<std::string>{"ab"}));
    EXPECT_TRUE(query_words(" \t　").empty());
}

TEST(SearchFold, WholeWordsEndAtNonLetters) {
    EXPECT_TRUE(is_whole_word("ep.01 (live)", 0, 2));
    EXPECT_TRUE(is_whole_word("wedding-video", 0, 7));
    EXPECT_FALSE(is_whole_word("deep", 2, 2));
    const std::string name = "老电影";
    EXPECT_FALSE(is_whole_word(name, 3, 6));
    const std::string standing = "电影 2020";
    EXPECT_TRUE(is_whole_word(standing, 0, 6));
}

// A small tree, added as the index's walk would add it.
class Tree {
  public:
    EntryId add(const std::string& path, Kind kind, std::int64_t mtime = 0) {
        const auto slash = path.rfind('/');
        const EntryId parent =
            slash == std::string::npos ? ROOT_ENTRY : table.find(path.substr(0, slash));
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        return table.add(parent, name, fold_text(name), kind, 1, mtime);
    }
    std::vector<std::string> paths(const std::string& query,
                                   std::optional<Kind> kind = std::nullopt) const {
        std::vector<std::string> found;
        for (const Match& match : table.match(query_words(query), kind)) {
            found.push_back(table.relative_path(match.id));
        }
        std::sort(found.begin(), found.end());
        return found;
    }
    NameTable table;
};

Tree library() {
    Tree tree;
    for (const char* dir : {"Movies", "Movies/电影合集", "Movies/Wedding 2019", "Photos",
                            "Photos/生日", "Photos/照片", "Music"}) {
        tree.add(dir, Kind::directory);
    }
    tree.add("Movies/电影合集/老电影.mkv", Kind::video);
    tree.add("Movies/Wedding 2019/wedding-video.MP4", Kind::video);
    tree.add("Movies/Wedding 2019/clip.mp4", Kind::video);
    tree.add("Photos/生日/生日快乐.jpg", Kind::image);
    tree.add("Photos/Birthday_Party.JPG", Kind::image);
    tree.add("Photos/照片/IMG_0001.png", Kind::image);
    tree.add("Music/Ｂｅａｔｌｅｓ - Help!.mp3", Kind::audio);
    tree.add("Music/ep.01 (live).flac", Kind::audio);
    return tree;
}

TEST(SearchMatch, TableOfQueries) {
    const Tree tree = library();
    using Paths = std::vector<std::string>;
    const std::vector<std::pair<std::string, Paths>> cases = {
        {"wedding",
         {"Movies/Wedding 2019", "Movies/Wedding 2019/clip.mp4",
          "Movies/Wedding 2019/wedding-video.MP4"}},
        {"WEDDING VIDEO", {"Movies/Wedding 2019/wedding-video.MP4"}},
        {"beatles", {"Music/Ｂｅａｔｌｅｓ - Help!.mp3"}},
        {"ＢＥＡＴＬＥＳ", {"Music/Ｂｅａｔｌｅｓ - Help!.mp3"}},
        {"电影", {"Movies/电影合集", "Movies/电影合集/老电影.mkv"}},
        {"照片", {"Photos/照片", "Photos/照片/IMG_0001.png"}},
        {"生日 快乐", {"Photos/生日/生日快乐.jpg"}},
        {"快乐　生日", {"Photos/生日/生日快乐.jpg"}},
        {"help!", {"Music/Ｂｅａｔｌｅｓ - Help!.mp3"}},
        {"ep.01", {"Music/ep.01 (live).flac"}},
        {"(LIVE)", {"Music/ep.01 (live).flac"}},
        {"photos birthday", {"Photos/Birthday_Party.JPG"}},
        {"mp4 2019", {"Movies/Wedding 2019/clip.mp4", "Movies/Wedding 2019/wedding-video.MP4"}},
        {"movies/wedding",
         {"Movies/Wedding 2019", "Movies/Wedding 2019/clip.mp4",
          "Movies/Wedding 2019/wedding-video.MP4"}},
        {"2019/clip", {"Movies/Wedding 2019/clip.mp4"}},
        {"wedding 电影", {}},
        {"nothing-like-this", {}},
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(tree.paths(query), expected) << query;
}

TEST(SearchMatch, KindFilter) {
    const Tree tree = library();
    EXPECT_EQ(tree.paths("wedding", Kind::directory),
              (std::vector<std::string>{"Movies/Wedding 2019"}));
    EXPECT_EQ(tree.paths("mp3", Kind::audio),
              (std::vector<std::string>{"Music/Ｂｅａｔｌｅｓ - Help!.mp3"}));
    EXPECT_TRUE(tree.paths("电影", Kind::image).empty());
}

TEST(SearchMatch, RanksNameBeforePathWholeWordsThenRecent) {
    Tree tree;
    tree.add("party", Kind::directory);
    const EntryId in_path = tree.add("party/clip.mp4", Kind::video, 900);
    const EntryId partial = tree.add("afterparty.mp4", Kind::video, 800);
    const EntryId whole_old = tree.add("party 2019.mp4", Kind::video, 100);
    const EntryId whole_new = tree.add("party 2020.mp4", Kind::video, 200);
    const EntryId dir = tree.table.find("party");
    tree.table.update(dir, 0, 50);
    const std::vector<EntryId> best = {whole_new, whole_old, dir, partial, in_path};
    // However many are asked for, the first ones are the best, in order.
    for (std::size_t limit = 1; limit <= best.size() + 1; ++limit) {
        auto matches = tree.table.match(query_words("party"), std::nullopt);
        const std::size_t ranked = tree.table.rank(matches, limit);
        ASSERT_EQ(ranked, std::min(limit, best.size()));
        ASSERT_EQ(matches.size(), best.size());
        std::vector<EntryId> order;
        for (std::size_t i = 0; i < ranked; ++i) order.push_back(matches[i].id);
        EXPECT_EQ(order, std::vector<EntryId>(best.begin(), best.begin() + ranked)) << limit;
    }
}

TEST(SearchMatch, RemovalTakesSubtreesAndSurvivesCompaction) {
    Tree tree;
    tree.add("keep", Kind::directory);
    tree.add("gone", Kind::directory);
    // Long names, so that removing them leaves enough dead bytes to rewrite the arenas.
    const std::string filler(200, 'x');
    for (int i = 0; i < 6000; ++i) {
        tree.add("gone/" + filler + std::to_string(i) + ".mp4", Kind::video);
        if (i % 100 == 0) tree.add("keep/" + filler + std::to_string(i) + ".mp3", Kind::audio);
    }
    const std::size_t before = tree.table.memory_bytes();
    const auto removed = tree.table.remove(tree.table.find("gone"));
    EXPECT_EQ(removed.size(), 1u);
    EXPECT_EQ(tree.table.size(), 61u);
    EXPECT_LT(tree.table.memory_bytes(), before);
    EXPECT_EQ(tree.paths(filler + "0.").size(), 1u);
    EXPECT_EQ(tree.paths("mp4").size(), 0u);
    EXPECT_EQ(tree.paths("mp3").size(), 60u);
    // Freed ids are reused and found by their new names, not their old ones.
    tree.add("new.mkv", Kind::video);
    EXPECT_EQ(tree.paths("new"), (std::vector<std::string>{"new.mkv"}));
    EXPECT_EQ(tree.table.find("keep/" + filler + "100.mp3") != NO_ENTRY, true);
}

// Whatever the tree, an entry matches when every word lies in its folded path: in its own name
// or a folder's above it (a word with "/" across them). Checked against that rule on a random
// tree with folders inside folders of the same name, removals and reused ids.
TEST(SearchMatch, AgreesWithThePathRuleOnARandomTree) {
    const std::vector<std::string> words = {"wedding", "trip", "beach", "电影", "2019", "kids"};
    std::mt19937 random(20261218);
    auto pick = [&] { return words[random() % words.size()]; };
    Tree tree;
    std::vector<std::string> dirs = {""};
    for (int i = 0; i < 400; ++i) {
        const std::string& parent = dirs[random() % dirs.size()];
        const std::string name = pick() + " " + std::to_string(10000 + i);
        const std::string path = parent.empty() ? name : parent + "/" + name;
        if (random() % 3 == 0) {
            tree.add(path, Kind::directory);
            dirs.push_back(path);
        } else {
            tree.add(path + ".mp4", Kind::video);
        }
        if (i % 50 == 49 && dirs.size() > 2) {  // a subtree goes; its ids come back later
            const std::size_t gone = 1 + random() % (dirs.size() - 1);
            tree.table.remove(tree.table.find(dirs[gone]));
            const std::string prefix = dirs[gone] + "/";
            std::erase_if(dirs, [&](const std::string& d) {
                return d == prefix.substr(0, prefix.size() - 1) || d.starts_with(prefix);
            });
        }
    }
    std::vector<std::string> queries = words;
    for (int i = 0; i < 20; ++i) queries.push_back(pick() + " " + pick());
    queries.push_back("wedding 1/trip");
    queries.push_back("2019 1");
    // The longest word spanning folder names, so every entry is a candidate for it.
    for (const char* query : {"2/wedding", "0/trip kids", "7/电影", "1/2019 beach"})
        queries.push_back(query);
    // A rare first word (the longest goes first; "10137" is in one name) with common ones
    // after it: those are then tested name by name rather than over all names.
    for (int i = 0; i < 10; ++i) {
        for (const char* word : {"trip", "kids", "2019", "ki"})
            queries.push_back(std::to_string(10000 + 37 * i) + " " + word);
    }
    for (const std::string& query : queries) {
        const std::vector<std::string> query_list = query_words(query);
        // Path, then whether every word is in the name itself, then the words standing there
        // as whole words.
        using Expected = std::tuple<std::string, bool, int>;
        std::vector<Expected> expected;
        for (EntryId id = 1; id < tree.table.capacity(); ++id) {
            if (!tree.table.entry(id).alive) continue;
            const std::string name(tree.table.folded(id));
            std::string path = name;
            for (EntryId up = tree.table.entry(id).parent; up != ROOT_ENTRY;
                 up = tree.table.entry(up).parent) {
                path = std::string(tree.table.folded(up)) + "/" + path;
            }
            bool all = true, all_in_name = true;
            int whole = 0;
            for (const std::string& word : query_list) {
                all = all && path.find(word) != std::string::npos;
                all_in_name = all_in_name && name.find(word) != std::string::npos;
                for (auto pos = name.find(word); pos != std::string::npos;
                     pos = name.find(word, pos + 1)) {
                    if (is_whole_word(name, pos, word.size())) {
                        ++whole;
                        break;
                    }
                }
            }
            if (all) expected.emplace_back(tree.table.relative_path(id), all_in_name, whole);
        }
        std::vector<Expected> got;
        for (const Match& match : tree.table.match(query_list, std::nullopt)) {
            got.emplace_back(tree.table.relative_path(match.id), match.all_in_name,
                             match.whole_words);
        }
        std::sort(expected.begin(), expected.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected) << query;
    }
}

// Folders closed to a query: nothing strictly beneath them matches or counts, whether their
// names were laid out in tree order, added since, or both; once laid out, nothing beneath them
// is even looked at.
TEST(SearchMatch, HiddenFoldersAgreeWithThePathRule) {
    std::mt19937 random(20261218);
    const std::vector<std::string> words = {"wedding", "trip", "beach", "电影"};
    Tree tree;
    std::vector<std::string> dirs = {""};
    auto grow = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const std::string& parent = dirs[random() % dirs.size()];
            const std::string name =
                words[random() % words.size()] + " " + std::to_string(random() % 100000);
            const std::string path = parent.empty() ? name : parent + "/" + name;
            if (tree.table.find(path) != NO_ENTRY) continue;
            if (random() % 3 == 0) {
                tree.add(path, Kind::directory);
                dirs.push_back(path);
            } else {
                tree.add(path + ".mp4", Kind::video);
            }
        }
    };
    auto check = [&](bool laid_out) {
        for (int round = 0; round < 20; ++round) {
            std::vector<EntryId> hidden;
            std::vector<std::string> hidden_paths;
            for (int i = 0; i < 3; ++i) {
                const std::string& dir = dirs[1 + random() % (dirs.size() - 1)];
                hidden.push_back(tree.table.find(dir));
                hidden_paths.push_back(dir + "/");
            }
            auto beneath_hidden = [&](const std::string& path) {
                return std::any_of(hidden_paths.begin(), hidden_paths.end(),
                                   [&](const std::string& h) { return path.starts_with(h); });
            };
            const std::string word = words[round % words.size()];
            std::set<std::string> expected;
            std::size_t visible = 0;
            for (EntryId id = 1; id < tree.table.capacity(); ++id) {
                if (!tree.table.entry(id).alive) continue;
                const std::string path = tree.table.relative_path(id);
                if (beneath_hidden(path)) continue;
                ++visible;
                if (path.find(word) != std::string::npos) expected.insert(path);
            }
            MatchCounts counts;
            std::set<std::string> got;
            for (const Match& match : tree.table.match({word}, std::nullopt, hidden, &counts)) {
                got.insert(tree.table.relative_path(match.id));
            }
            EXPECT_EQ(got, expected) << word << (laid_out ? " laid out" : " added since");
            EXPECT_EQ(counts.visible, visible);
            if (laid_out) {
                EXPECT_EQ(counts.examined, visible);
            }
        }
    };
    grow(300);
    check(false);
    tree.table.lay_out();
    check(true);
    grow(200);  // beneath hidden folders too
    check(false);
    tree.table.lay_out();
    check(true);
}

// The word finder against std::string_view::find, over texts from a small alphabet (so that
// near misses abound), every start and end of the text, words that end at the last byte and
// words straddling the blocks the finder tries at once.
TEST(SearchFindWord, AgreesWithFindEverywhere) {
    std::mt19937 random(7);
    const std::string alphabet = "ab\xe7\x94\xb5";  // a, b and the bytes of 电
    using Finder = const char* (*)(const char*, const char*, std::string_view);
    std::vector<std::pair<const char*, Finder>> finders = {{"find_word", find_word}};
#if defined(__x86_64__)
    finders.emplace_back("sse2", find_word_sse2);
    if (has_avx2()) finders.emplace_back("avx2", find_word_avx2);
#endif
    for (int round = 0; round < 300; ++round) {
        std::string text(1 + random() % 100, ' ');
        for (char& c : text) c = alphabet[random() % alphabet.size()];
        const std::size_t length = 1 + random() % 6;
        // Half the words are taken from the text, so that most are found somewhere.
        std::string word(length, ' ');
        if (round % 2 == 0 && length <= text.size()) {
            word = text.substr(random() % (text.size() - length + 1), length);
        } else {
            for (char& c : word) c = alphabet[random() % alphabet.size()];
        }
        const std::string_view view(text);
        for (std::size_t from = 0; from <= text.size(); ++from) {
            const std::size_t expected = view.find(word, from);
            for (const auto& [name, finder] : finders) {
                if (word.size() < 2 && std::string_view(name) != "find_word") continue;
                const char* found = finder(text.data() + from, text.data() + text.size(), word);
                const std::size_t got = found == nullptr
                                            ? std::string_view::npos
                                            : static_cast<std::size_t>(found - text.data());
                ASSERT_EQ(got, expected)
                    << name << " text " << text << " word " << word << " from " << from;
            }
        }
    }
}

class SnapshotFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("search-snapshot-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(SnapshotFile, RoundTripsAndRefusesDamagedOrForeignFiles) {
    const Tree tree = library();
    const auto file = dir_ / "index.bin";
    write_snapshot(file, "/media", tree.table, 1234);

    auto snapshot = read_snapshot(file, "/media");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->written_at_ns, 1234);
    EXPECT_EQ(snapshot->table.size(), tree.table.size());
    Tree loaded;
    loaded.table = std::move(snapshot->table);
    for (const char* query : {"wedding", "电影", "beatles", "生日 快乐"}) {
        EXPECT_EQ(loaded.paths(query), tree.paths(query)) << query;
    }
    EXPECT_FALSE(read_snapshot(file, "/elsewhere"));
    EXPECT_FALSE(read_snapshot(dir_ / "missing.bin", "/media"));

    const auto size = std::filesystem::file_size(file);
    for (auto cut : {size - 1, size / 2, std::uintmax_t{10}}) {
        std::filesystem::copy_file(file, dir_ / "cut.bin",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::resize_file(dir_ / "cut.bin", cut);
        EXPECT_FALSE(read_snapshot(dir_ / "cut.bin", "/media")) << cut;
    }
}

}  // namespace
}  // namespace tarvelin::search
