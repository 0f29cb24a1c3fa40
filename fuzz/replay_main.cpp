// Runs a fuzz target without libFuzzer: every file of the corpus folder once,
// then random mutations of them (byte flips, insertions, cuts, splices) for
// BREVANTO_FUZZ_SECONDS seconds. A crash or sanitizer report fails the test.
//
//   fuzz_replay TARGET [CORPUS_FOLDER_OR_FILE ...]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_targets.hpp"

namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Walks the table up to the entry whose name is null; an unknown name gives null, which main
// answers with the usage text and exit code 2.
FuzzEntry find_target(std::string_view name) {
  for (const FuzzTarget* t = fuzz_targets_begin(); t->name; ++t)
    if (name == t->name) return t->run;
  return nullptr;
}

// The target's return value is dropped: a failed check shows only by ending the process.
void run(FuzzEntry target, const std::string& input) {
  target(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// Takes its own copy of the input, so the corpus entry stays as loaded. One to four steps follow,
// each working on the result of the one before. The corpus must not be empty, since the splice
// step indexes it.
std::string mutate(std::string s, const std::vector<std::string>& corpus, std::mt19937_64& rng) {
  // Gives an index from 0 to n - 1, or 0 when n is 0, where the modulo would be undefined.
  auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    switch (rng() % 6) {
      case 0:
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1: s.insert(pick(s.size() + 1), 1, static_cast<char>(rng() % 256)); break;
      case 2:
        // Asks for 1 to 8 bytes; erase stops at the end of the string, so position 3 of 5 with a
        // count of 8 removes two.
        if (!s.empty()) s.erase(pick(s.size()), 1 + pick(8));
        break;
      case 3: {
        const auto& other = corpus[pick(corpus.size())];
        if (!other.empty()) s.insert(pick(s.size() + 1), other.substr(pick(other.size()), 1 + pick(32)));
        break;
      }
      case 4: {
        // The last two are not valid UTF-8: a byte that never occurs in it, and a three-byte
        // sequence cut after two.
        static const char* tokens[] = {"\"", "{", "}", "[", "]", ":", ",", "\\", "\n", "%", "@", "?", "&", "=",
                                       "://", "#", "0", "-1", "99999999999999999999", "null", "\xff", "\xe4\xb8"};
        s.insert(pick(s.size() + 1), tokens[pick(std::size(tokens))]);
        break;
      }
      // Reached for 5 only; keeps 0 to size - 1 bytes, so it always shortens.
      default:
        if (s.size() > 1) s.resize(pick(s.size()));
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const FuzzEntry target = argc > 1 ? find_target(argv[1]) : nullptr;
  if (!target) {
    std::fprintf(stderr, "usage: fuzz_replay TARGET [CORPUS ...]; the targets:");
    for (const FuzzTarget* t = fuzz_targets_begin(); t->name; ++t) std::fprintf(stderr, " %s", t->name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::vector<std::string> corpus;
  for (int i = 2; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::directory_iterator(p))
        if (e.is_regular_file()) corpus.push_back(read_all(e.path()));
    } else if (std::filesystem::exists(p)) {
      corpus.push_back(read_all(p));
    }
  }
  // One empty input keeps the modulo by corpus.size() below defined and runs the target at least
  // once.
  if (corpus.empty()) corpus.emplace_back();
  for (const auto& input : corpus) run(target, input);

  const char* env = std::getenv("BREVANTO_FUZZ_SECONDS");
  // Unset or non-numeric gives 0, so the mutation loop is skipped and only the corpus is replayed.
  const double seconds = env ? std::atof(env) : 0.0;
  // A fixed seed repeats the same random sequence, though the clock decides how far a run gets
  // into it.
  std::mt19937_64 rng(0x62726576616e746full);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::size_t runs = corpus.size();
  while (std::chrono::steady_clock::now() < deadline) {
    run(target, mutate(corpus[rng() % corpus.size()], corpus, rng));
    ++runs;
  }
  std::printf("replayed %zu inputs\n", runs);
  return 0;
}
