// The search index over a generated library: first walk against find, memory per entry, query
// times, cold start from the snapshot, and how soon a change made by another process shows.
// Usage: search_bench [work dir] [folders] [files per folder]

#include "common/log.hpp"
#include "search/fold.hpp"
#include "search/index.hpp"

#include <spdlog/spdlog.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace tarvelin::search;
using Clock = std::chrono::steady_clock;

namespace {

const std::vector<std::string> CHINESE = {"电影", "照片", "生日", "旅行", "婚礼",   "家庭", "音乐",
                                          "海边", "春节", "毕业", "宝宝", "演唱会", "风景", "老家"};
const std::vector<std::string> ENGLISH = {"wedding", "holiday",    "birthday", "concert", "beach",
                                          "Family",  "Trip",       "summer",   "Winter",  "party",
                                          "Kids",    "graduation", "live",     "Road"};
const std::vector<std::string> EXTENSIONS = {".mp4", ".mkv", ".jpg", ".png", ".mp3", ".flac"};

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// CPU time, which the other programs on a busy machine don't inflate as they do wall time.
double cpu_ms(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double children_cpu_ms() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// The machine's load averages, which wall times depend on.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string name_for(std::mt19937& random, int n) {
    auto pick = [&](const std::vector<std::string>& words) {
        return words[random() % words.size()];
    };
    switch (n % 3) {
        case 0:
            return pick(CHINESE) + pick(CHINESE) + "_" + std::to_string(n);
        case 1:
            return pick(ENGLISH) + " " + pick(ENGLISH) + " " + std::to_string(2000 + n % 25);
        default:
            return pick(ENGLISH) + "-" + pick(CHINESE) + "-" + std::to_string(n);
    }
}

void generate(const fs::path& root, int folders, int files_per_folder) {
    std::mt19937 random(42);
    int made = 0;
    for (int f = 0; f < folders; ++f) {
        // Folders two deep: 50 top folders, the rest spread below them.
        fs::path dir = root / ("top " + std::to_string(f % 50)) / name_for(random, f);
        fs::create_directories(dir);
        for (int i = 0; i < files_per_folder; ++i) {
            std::ofstream(dir /
                          (name_for(random, made++) + EXTENSIONS[random() % EXTENSIONS.size()]));
        }
    }
}

Answer query(const Index& index, const std::string& text) {
    Visibility open;
    return index.search(query_words(text), std::nullopt, open, 200);
}

void wait_ready(const Index& index) {
    while (!index.ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path work =
        argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "tarvelin-search-bench";
    const int folders = argc > 2 ? std::atoi(argv[2]) : 5000;
    const int per_folder = argc > 3 ? std::atoi(argv[3]) : 20;
    const fs::path root = work / "media";
    const fs::path snapshot = work / "cache" / "search-index.bin";
    tarvelin::logger().set_level(spdlog::level::warn);

    if (!fs::exists(root / ".complete")) {
        fs::remove_all(work);
        const auto started = Clock::now();
        generate(root, folders, per_folder);
        std::ofstream(root / ".complete");
        std::printf("generated %d files in %d folders in %.0f ms\n", folders * per_folder, folders,
                    ms(Clock::now() - started));
    }
    fs::remove(snapshot);
    const std::string find_command = "find '" + root.string() + "' > /dev/null";
    (void)std::system(find_command.c_str());  // warm the caches for both

    // Wall times swing with whatever else the machine runs: find and the walk are timed side
    // by side in several rounds, each walk a first walk of its own (no snapshot to read), and
    // each round's pair compared. Every round is printed; the median round is the figure.
    constexpr int ROUNDS = 5;
    std::vector<double> wall_ratios, cpu_ratios;
    std::size_t entries = 0;
    for (int round = 1; round <= ROUNDS; ++round) {
        auto started = Clock::now();
        const double children_before = children_cpu_ms();
        (void)std::system(find_command.c_str());
        const double find_ms = ms(Clock::now() - started);
        const double find_cpu = children_cpu_ms() - children_before;

        Index index({root, {}, 0});
        started = Clock::now();
        const double cpu_before = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
        index.start();
        wait_ready(index);
        const double walk_ms = ms(Clock::now() - started);
        const double walk_cpu = cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu_before;
        entries = index.indexed();
        wall_ratios.push_back(walk_ms / find_ms);
        cpu_ratios.push_back(walk_cpu / find_cpu);
        // The walk reads folders on up to walk_threads() threads, find on one: the wall ratio
        // is the goal's, the CPU ratio tells the work done.
        std::printf(
            "first walk %d/%d (up to %zu threads): %zu entries in %.0f ms (%.0f ms CPU);"
            " find (1 thread): %.0f ms (%.0f ms CPU); ratio %.2f wall, %.2f CPU; load %s\n",
            round, ROUNDS, walk_threads(), entries, walk_ms, walk_cpu, find_ms, find_cpu,
            walk_ms / find_ms, walk_cpu / find_cpu, load_average().c_str());
    }
    std::sort(wall_ratios.begin(), wall_ratios.end());
    std::sort(cpu_ratios.begin(), cpu_ratios.end());
    std::printf("first walk vs find, median of %d rounds: ratio %.2f wall (%.2f-%.2f), %.2f CPU\n",
                ROUNDS, wall_ratios[ROUNDS / 2], wall_ratios.front(), wall_ratios.back(),
                cpu_ratios[ROUNDS / 2]);

    std::size_t watched = 0;
    {
        // The index the rest is measured on, walked like the ones above; it writes the
        // snapshot when it stops.
        Index index({root, snapshot, 0});
        index.start();
        wait_ready(index);
        entries = index.indexed();
        watched = index.watched();
        auto started = Clock::now();

        std::size_t name_bytes = 0;
        for (auto it = fs::recursive_directory_iterator(root);
             it != fs::recursive_directory_iterator(); ++it) {
            const std::string name = it->path().filename().string();
            name_bytes += name.size() + fold_text(name).size();
        }
        const std::size_t bytes = index.memory_bytes();
        std::printf("memory: %zu bytes, names %zu bytes, %.0f bytes per entry beyond the names\n",
                    bytes, name_bytes,
                    double(bytes - std::min(bytes, name_bytes)) / double(entries));

        std::vector<std::string> queries;
        for (const auto& word : CHINESE) queries.push_back(word);
        for (const auto& word : ENGLISH) queries.push_back(word);
        for (std::size_t i = 0; i < CHINESE.size(); ++i) {
            queries.push_back(CHINESE[i] + " " + ENGLISH[(i * 5) % ENGLISH.size()]);
            queries.push_back(ENGLISH[i] + " " + ENGLISH[(i + 3) % ENGLISH.size()]);
        }
        queries.push_back("2019");
        queries.push_back("mp4");
        std::vector<double> times, cpu_times;
        std::size_t matched = 0;
        for (int round = 0; round < 5; ++round) {
            for (const auto& text : queries) {
                const auto t0 = Clock::now();
                const double c0 = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
                matched += query(index, text).total;
                cpu_times.push_back(cpu_ms(CLOCK_THREAD_CPUTIME_ID) - c0);
                times.push_back(ms(Clock::now() - t0));
            }
        }
        std::sort(times.begin(), times.end());
        std::sort(cpu_times.begin(), cpu_times.end());
        std::printf(
            "queries: %zu, wall p50 %.2f ms, p99 %.2f ms; CPU p50 %.2f ms, p99 %.2f ms"
            " (mean %zu matches)\n",
            times.size(), times[times.size() / 2], times[times.size() * 99 / 100],
            cpu_times[cpu_times.size() / 2], cpu_times[cpu_times.size() * 99 / 100],
            matched / times.size());

        // The same queries from a request that may not open one top folder: what lies there is
        // passed over before matching, so the work is that of the rest.
        {
            Visibility locked;
            locked.any_protected = true;
            locked.protected_paths = {"top 7"};
            locked.decide = [](const std::string&, const std::optional<tarvelin::DirIdentity>&) {
                return std::optional<bool>(false);
            };
            std::vector<double> locked_times;
            std::size_t examined = 0, visible = 0;
            for (const auto& text : queries) {
                const auto t0 = Clock::now();
                const Answer answer = index.search(query_words(text), std::nullopt, locked, 200);
                locked_times.push_back(ms(Clock::now() - t0));
                examined = answer.examined;
                visible = answer.indexed;
            }
            std::sort(locked_times.begin(), locked_times.end());
            std::printf(
                "with \"top 7\" locked: wall p50 %.2f ms; %zu of %zu entries seen, %zu "
                "examined\n",
                locked_times[locked_times.size() / 2], visible, index.indexed(), examined);
        }

        // inotify: a file made by another process, until a search finds it.
        std::vector<double> latencies;
        for (int i = 0; i < 20; ++i) {
            const std::string name = "zzlatency" + std::to_string(i);
            const auto t0 = Clock::now();
            std::ofstream(root / "top 7" / (name + ".mp4"));
            while (query(index, name).total == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            latencies.push_back(ms(Clock::now() - t0));
        }
        std::sort(latencies.begin(), latencies.end());
        std::printf("inotify change visible: median %.2f ms, max %.2f ms\n",
                    latencies[latencies.size() / 2], latencies.back());
        for (int i = 0; i < 20; ++i)
            fs::remove(root / "top 7" / ("zzlatency" + std::to_string(i) + ".mp4"));
        // Let the removals reach the index before it stops and writes its snapshot.
        while (query(index, "zzlatency").total != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        started = Clock::now();
        index.stop();
        std::printf("snapshot written in %.0f ms (%ju bytes)\n", ms(Clock::now() - started),
                    static_cast<std::uintmax_t>(fs::file_size(snapshot)));
    }
    {
        Index index({root, snapshot, 0});
        const auto started = Clock::now();
        const double cold_cpu_before = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
        index.start();
        wait_ready(index);
        const double ready_ms = ms(Clock::now() - started);
        const double ready_cpu = cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - cold_cpu_before;
        const auto answer = query(index, "wedding");
        std::printf(
            "cold start from the snapshot: %zu entries searchable after %.0f ms (%.0f ms CPU;"
            " wedding: %zu)\n",
            index.indexed(), ready_ms, ready_cpu, answer.total);
        // Then the checks in the background: each folder watched and its time compared.
        while (index.watched() < watched) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (ms(Clock::now() - started) > 60'000) break;
        }
        std::printf("all %zu folders watched and checked after %.0f ms\n", index.watched(),
                    ms(Clock::now() - started));
    }
    return 0;
}
