// Reading XML property lists: ParsePlistBytes beside libplist's plist_from_xml
// (the library the device tools use) and beside expat with empty handlers (the
// floor: the tokenizer alone, nothing built). Three synthetic Apple plists,
// written into the build folder when the benchmark is built: a lockdown reply
// (6 KB), an I/O-registry dump (300 KB) and a large one (4.5 MB). After the
// runs a table gives MB/s and the two ratios (goal: at least 0.8 times expat,
// at least 1.5 times libplist).

#include <benchmark/benchmark.h>
#include <expat.h>
#include <plist/plist.h>

#include <cstdio>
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

void benchReader(benchmark::State& state, const std::string* doc) {
  for (auto _ : state) {
    Result<AnyMap> map = ParsePlistBytes(*doc);
    if (!map.ok()) {
      state.SkipWithError(map.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(map);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc->size()));
}

void benchLibplist(benchmark::State& state, const std::string* doc) {
  for (auto _ : state) {
    plist_t root = nullptr;
    plist_from_xml(doc->data(), static_cast<uint32_t>(doc->size()), &root);
    if (root == nullptr) {
      state.SkipWithError("libplist could not read the document");
      break;
    }
    benchmark::DoNotOptimize(root);
    plist_free(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc->size()));
}

void XMLCALL emptyStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL emptyEnd(void*, const XML_Char*) {}
void XMLCALL emptyText(void*, const XML_Char*, int) {}

void benchExpat(benchmark::State& state, const std::string* doc) {
  for (auto _ : state) {
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetElementHandler(parser, emptyStart, emptyEnd);
    XML_SetCharacterDataHandler(parser, emptyText);
    XML_Status status =
        XML_Parse(parser, doc->data(), static_cast<int>(doc->size()), XML_TRUE);
    XML_ParserFree(parser);
    if (status != XML_STATUS_OK) {
      state.SkipWithError("expat could not read the document");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc->size()));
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
  for (const CorpusFile& file : corpus) {
    benchmark::RegisterBenchmark(("ParsePlistBytes/" + file.name).c_str(),
                                 velmora::benchReader, &file.bytes);
    benchmark::RegisterBenchmark(("expat_empty_handlers/" + file.name).c_str(),
                                 velmora::benchExpat, &file.bytes);
    benchmark::RegisterBenchmark(("libplist_from_xml/" + file.name).c_str(),
                                 velmora::benchLibplist, &file.bytes);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  velmora::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-14s %10s %10s %10s %12s %12s\n", "file (size)", "reader",
              "expat", "libplist", "vs expat", "vs libplist");
  std::printf("%-14s %10s %10s %10s %12s %12s\n", "", "MB/s", "MB/s", "MB/s",
              "(goal 0.8)", "(goal 1.5)");
  bool all_met = true;
  for (const CorpusFile& file : corpus) {
    double ours = reporter.MegabytesPerSecond("ParsePlistBytes/" + file.name);
    double expat =
        reporter.MegabytesPerSecond("expat_empty_handlers/" + file.name);
    double libplist =
        reporter.MegabytesPerSecond("libplist_from_xml/" + file.name);
    if (ours == 0 || expat == 0 || libplist == 0) continue;  // filtered out
    double vs_expat = ours / expat, vs_libplist = ours / libplist;
    all_met = all_met && vs_expat >= 0.8 && vs_libplist >= 1.5;
    std::printf("%-14s %10.1f %10.1f %10.1f %11.2fx %11.2fx\n",
                file.name.c_str(), ours, expat, libplist, vs_expat,
                vs_libplist);
  }
  std::printf("goals %s\n", all_met ? "met" : "NOT met");
  return 0;
}
