// Fuzz target for the request-body reader: every kind of body, the array
// helpers, and a round trip of whatever the reader accepts.
#include "../server/sample_bodies.h"
#include "common/json_reader.h"
#include "server/body_reader.h"
#include "server/routes/core/row_objects.h"
#include "server/routes/devices.h"
#include "server/routes/tabs.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace tavolin;
using namespace tavolin::server;

template <class Body>
void read_as(const Request& request) {
  auto read = read_json_body<Body>(request);
  if (!read) {
    const unsigned status = read.error().status;
    if (status != 400 && status != 422) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Request request;
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = text;

  read_as<PairRequest>(request);
  read_as<AutoPairBody>(request);
  read_as<CreateTabRequest>(request);
  read_as<CancelRequest>(request);
  read_as<UpdateKdsItemStatusRequest>(request);
  read_as<VerifyPinRequest>(request);
  read_as<StaffThemeRequest>(request);
  read_as<GuestRequest>(request);
  read_as<std::vector<std::string>>(request);
  read_as<Json>(request);
  (void)parse_json_array(text);
  (void)parse_string_list(text);

  // What the reader accepts, written back, must read back identically.
  if (auto value = parse_json(text)) {
    auto again = parse_json(write_json(*value));
    if (!again || !json_identical(*value, *again)) std::abort();
  }
  return 0;
}
