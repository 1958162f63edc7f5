// The history reader's reading of stored texts: any bytes, stored as TEXT or as a BLOB, as a
// snapshot, a fingerprints object or an entry's result, either pass the checks and print, or end
// in the reader's own RUN-003. Anything else escaping is a fault.
//
// The first byte chooses the storage class and the place; the rest is the stored value.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "publish/ledger_printer.hpp"
#include "publish/ledger_reader.hpp"

namespace lr = vaxo::publish::ledger_reader;

namespace {

const char* const RUN_ID = "00000000-0000-4000-8000-000000000001";
const char* const FINGERPRINTS =
    R"({"/m/a.mp4":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})";
const char* const SNAPSHOT = R"([{"content_type":"video","enabled_platforms":["douyin"],"video_file":"/m/a.mp4"}])";

void read_as(unsigned place, const lr::SqlValue& stored) {
  switch (place) {
    case 0:
      (void)lr::detail::strict_json(stored);
      break;
    case 1:
      lr::detail::snapshot(lr::Row({"run_id", "version", "snapshot", "fingerprints"},
                                   {lr::SqlValue::of_text(RUN_ID), lr::SqlValue::of_integer(2), stored,
                                    lr::SqlValue::of_text(FINGERPRINTS)}));
      break;
    case 2:
      lr::detail::snapshot(lr::Row({"run_id", "version", "snapshot", "fingerprints"},
                                   {lr::SqlValue::of_text(RUN_ID), lr::SqlValue::of_integer(1),
                                    lr::SqlValue::of_text(SNAPSHOT), stored}));
      break;
    default: {
      const bool success = place == 3;
      const auto record = lr::detail::result(lr::Row(
          {"state", "retryable", "result"},
          {lr::SqlValue::of_text(success ? "success" : "failed"), lr::SqlValue::of_integer(0), stored}));
      // Every field the report shows must print.
      for (const auto& [key, value] : record->items()) (void)vaxo::publish::ledger_printer::detail::text(value);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned choice = data[0];
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const lr::SqlValue stored =
      (choice & 0x80) ? lr::SqlValue::of_blob(std::move(bytes)) : lr::SqlValue::of_text(std::move(bytes));
  try {
    read_as(choice % 5, stored);
  } catch (const lr::HistoryError& e) {
    if (e.code != "RUN-003") std::abort();
  }
  return 0;
}
