// Runs LLVMFuzzerTestOneInput once on a file (or standard input). Used when
// the fuzzer's compiler plugin cannot load and the harness is built with the
// plain instrumenting assembler, which brings its own fork server instead of
// the persistent-mode driver.
#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  std::FILE* in = argc > 1 ? std::fopen(argv[1], "rb") : stdin;
  if (!in) return 1;
  std::vector<std::uint8_t> data;
  std::uint8_t buffer[1 << 16];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
    data.insert(data.end(), buffer, buffer + n);
  if (in != stdin) std::fclose(in);
  LLVMFuzzerTestOneInput(data.data(), data.size());
  return 0;
}
