// The body reader against nlohmann::json::parse on the same bodies.
#include "server/body_reader.h"
#include "server/routes/tabs.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace tavolin;
using namespace tavolin::server;

std::string item_body(int i) {
  return R"({"menuItemId":"item-)" + std::to_string(i) +
         R"(","name":"Fish & chips \u00e9","quantity":2,"unitPrice":12.5,)"
         R"("modifiers":[{"id":"m1","price":0.5},{"id":"m2","price":-1}],"notes":null,"course":1})";
}

// The comma goes before each item but the first, so zero items still give valid JSON:
// {"items":[]}.
std::string batch_body(int items) {
  std::string body = R"({"items":[)";
  for (int i = 0; i < items; ++i) {
    if (i > 0) body += ',';
    body += item_body(i);
  }
  return body + "]}";
}

// Built on the first call and then shared by reference, so both parsers read identical bytes.
const std::string& small_body() {
  static const std::string body = item_body(7);
  return body;
}
const std::string& batch() {
  static const std::string body = batch_body(200);
  return body;
}
// The count comes from the shortest item: 1048576 / 167 gives 6278 items. Separators and longer
// indexes take the body about 2% past 1 MiB.
const std::string& mebibyte() {
  static const std::string body = batch_body(1024 * 1024 / static_cast<int>(item_body(0).size()));
  return body;
}

Request request_for(const std::string& body) {
  Request request;
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = body;
  return request;
}

// The request, with its copy of the body, is made once before the loop, so the timing covers
// reading and destroying the result.
void reader(benchmark::State& state, const std::string& body) {
  const Request request = request_for(body);
  for (auto _ : state) benchmark::DoNotOptimize(read_json_value(request));
  // Total bytes over all iterations, which lets the report give throughput comparable across body
  // sizes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void nlohmann_parse(benchmark::State& state, const std::string& body) {
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_ReadValue_Small(benchmark::State& s) { reader(s, small_body()); }
void BM_Nlohmann_Small(benchmark::State& s) { nlohmann_parse(s, small_body()); }
void BM_ReadValue_Batch200(benchmark::State& s) { reader(s, batch()); }
void BM_Nlohmann_Batch200(benchmark::State& s) { nlohmann_parse(s, batch()); }
void BM_ReadValue_1MiB(benchmark::State& s) { reader(s, mebibyte()); }
void BM_Nlohmann_1MiB(benchmark::State& s) { nlohmann_parse(s, mebibyte()); }

const std::string& tab_body() {
  static const std::string body =
      R"({"tableId":"T12","guestCount":4,"staffName":"Ann","notes":"window seat",)"
      R"("bookingId":null,"useEventPricing":false,"clientRef":{"a":[1,2,3]}})";
  return body;
}
void BM_ReadRecord_CreateTab(benchmark::State& state) {
  const Request request = request_for(tab_body());
  for (auto _ : state) benchmark::DoNotOptimize(read_json_body<CreateTabRequest>(request));
}
// This side stops at an untyped Json tree, whereas the one above yields a CreateTabRequest. The
// body is built in the first iteration; later calls just return the reference.
void BM_Nlohmann_CreateTab(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(tab_body()));
}

BENCHMARK(BM_ReadValue_Small);
BENCHMARK(BM_Nlohmann_Small);
BENCHMARK(BM_ReadValue_Batch200);
BENCHMARK(BM_Nlohmann_Batch200);
BENCHMARK(BM_ReadValue_1MiB);
BENCHMARK(BM_Nlohmann_1MiB);
BENCHMARK(BM_ReadRecord_CreateTab);
BENCHMARK(BM_Nlohmann_CreateTab);

}  // namespace
