// The start-up benchmark's floor: a process that starts, reads the file it is
// given (the store, as the program would), prints one line and waits for a
// signal. Its time and memory are what any program pays before its own work.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  std::string bytes;
  if (argc > 1) {
    std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
    bytes.resize(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::printf("ready %zu\n", bytes.size());
  std::fflush(stdout);
  ::pause();
  return 0;
}
