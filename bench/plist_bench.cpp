// Reading XML property lists: ParsePlistBytes beside libplist's plist_from_xml
// (the library the device tools use) and beside expat with empty handlers (the
// floor: the tokenizer alone, nothing built). Three synthetic Apple plists,
// written into the build folder when the benchmark is built: a lockdown reply
// (6 KB), an I/O-registry dump (300 KB) and a large one (4.5 MB). After the
// runs a table gives MB/s and the two ratios (goal: at least 1 times expat,
// at least 2 times libplist): building the whole value tree should cost less
// than expat merely tokenizing.
//
// Times drift on a shared machine, so the same bodies can also run a fixed
// number of times outside the benchmark loop, for an instruction count:
//   valgrind --tool=callgrind --toggle-collect='velmora::*runPasses*'
//       plist_bench --passes=ParsePlistBytes/ioreg:100
// (the count divided by the 100 passes is one document's cost).

#include <benchmark/benchmark.h>
#include <expat.h>
#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "reader/plist_reader.h"

namespace velmora {
namespace {

struct CorpusFile {
  std::string name;
  std::string bytes;
};

std::vector<CorpusFile> loadCorpus() {
  std::vector<CorpusFile> files;
  for (const char* name : {"lockdown_info", "ioreg", "ioreg_big"}) {
    std::string path =
        std::string(VELMORA_PLIST_CORPUS_DIR) + "/" + name + ".plist";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "missing benchmark input %s\n", path.c_str());
      continue;
    }
    files.push_back({name, std::string((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>())});
  }
  return files;
}

// One pass of each contender over a document; each returns an error text,
// empty when the document was read.
std::string readerPass(const std::string& doc) {
  Result<AnyMap> map = ParsePlistBytes(doc);
  if (!map.ok()) return map.error().message();
  benchmark::DoNotOptimize(map);
  return {};
}

std::string libplistPass(const std::string& doc) {
  plist_t root = nullptr;
  plist_from_xml(doc.data(), static_cast<uint32_t>(doc.size()), &root);
  if (root == nullptr) return "libplist could not read the document";
  benchmark::DoNotOptimize(root);
  plist_free(root);
  return {};
}

void XMLCALL emptyStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL emptyEnd(void*, const XML_Char*) {}
void XMLCALL emptyText(void*, const XML_Char*, int) {}

std::string expatPass(const std::string& doc) {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetElementHandler(parser, emptyStart, emptyEnd);
  XML_SetCharacterDataHandler(parser, emptyText);
  XML_Status status =
      XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), XML_TRUE);
  XML_ParserFree(parser);
  if (status != XML_STATUS_OK) return "expat could not read the document";
  return {};
}

using Pass = std::string (*)(const std::string&);

void benchPass(benchmark::State& state, Pass pass, const std::string* doc) {
  for (auto _ : state) {
    std::string error = pass(*doc);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc->size()));
}

// The passes of --passes, kept out of line so that an instruction counter can
// measure exactly them (callgrind's --toggle-collect).
[[gnu::noinline]] bool runPasses(Pass pass, const std::string& doc, long n) {
  for (long i = 0; i < n; ++i) {
    std::string error = pass(doc);
    if (!error.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
  }
  return true;
}

// Prints as usual and keeps each run's throughput for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With --benchmark_repetitions the median stands for the run.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      bool median =
          run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      std::string name = run.run_name.str();
      if (median || medians_.count(name) == 0) {
        mb_per_s_[name] = it->second.value / 1e6;
      }
      if (median) medians_.insert(name);
    }
  }

  // MB/s of one run, 0 when it did not run.
  double MegabytesPerSecond(const std::string& name) const {
    auto it = mb_per_s_.find(name);
    return it == mb_per_s_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> mb_per_s_;
  std::set<std::string> medians_;
};

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  using velmora::CorpusFile;
  std::vector<CorpusFile> corpus = velmora::loadCorpus();
  if (corpus.size() != 3) return 1;
  const std::pair<const char*, velmora::Pass> contenders[] = {
      {"ParsePlistBytes/", velmora::readerPass},
      {"expat_empty_handlers/", velmora::expatPass},
      {"libplist_from_xml/", velmora::libplistPass},
  };

  // --passes=NAME:N runs the benchmark NAME (for example ParsePlistBytes/ioreg)
  // N times and nothing else.
  if (argc == 2 && std::strncmp(argv[1], "--passes=", 9) == 0) {
    std::string wanted = argv[1] + 9;
    size_t colon = wanted.rfind(':');
    std::string name = wanted.substr(0, colon);
    long n = colon == std::string::npos
                 ? 1
                 : std::strtol(wanted.c_str() + colon + 1, nullptr, 10);
    for (const auto& [prefix, pass] : contenders) {
      for (const CorpusFile& file : corpus) {
        if (prefix + file.name == name) {
          return velmora::runPasses(pass, file.bytes, n) ? 0 : 1;
        }
      }
    }
    std::fprintf(stderr, "no benchmark named %s\n", name.c_str());
    return 2;
  }

  for (const CorpusFile& file : corpus) {
    for (const auto& [prefix, pass] : contenders) {
      benchmark::RegisterBenchmark((prefix + file.name).c_str(),
                                   velmora::benchPass, pass, &file.bytes);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  velmora::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-14s %10s %10s %10s %12s %12s\n", "file (size)", "reader",
              "expat", "libplist", "vs expat", "vs libplist");
  std::printf("%-14s %10s %10s %10s %12s %12s\n", "", "MB/s", "MB/s", "MB/s",
              "(goal 1)", "(goal 2)");
  bool all_met = true;
  for (const CorpusFile& file : corpus) {
    double ours = reporter.MegabytesPerSecond("ParsePlistBytes/" + file.name);
    double expat =
        reporter.MegabytesPerSecond("expat_empty_handlers/" + file.name);
    double libplist =
        reporter.MegabytesPerSecond("libplist_from_xml/" + file.name);
    if (ours == 0 || expat == 0 || libplist == 0) continue;  // filtered out
    double vs_expat = ours / expat, vs_libplist = ours / libplist;
    all_met = all_met && vs_expat >= 1 && vs_libplist >= 2;
    std::printf("%-14s %10.1f %10.1f %10.1f %11.2fx %11.2fx\n",
                file.name.c_str(), ours, expat, libplist, vs_expat,
                vs_libplist);
  }
  std::printf("goals %s\n", all_met ? "met" : "NOT met");
  return 0;
}
