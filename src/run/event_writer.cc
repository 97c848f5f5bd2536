#include "run/event_writer.h"

#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>

#include "base/debug_quote.h"
#include "base/fs.h"

namespace ad {

namespace json = boost::json;

namespace {

// Insertion order is serialisation order, so "message"/"paths" go first.
std::string message_event(std::string message, std::string_view type) {
  json::object event;
  event["message"] = utf8_lossy(message);
  event["type"] = type;
  return json::serialize(event);
}

}  // namespace

Status EventWriter::complete(const std::vector<std::string>& paths) {
  json::array list;
  list.reserve(paths.size());
  for (const auto& p : paths) list.emplace_back(utf8_lossy(p));
  json::object event;
  event["paths"] = std::move(list);
  event["type"] = "complete";
  return emit(json::serialize(event));
}

Status EventWriter::error(std::string_view label, const Error& error) {
  return emit(
      message_event(std::string(label) + ": " + error.joined(), "error"));
}

Status EventWriter::missing(std::string_view label) {
  return emit(
      message_event("XBRL object not found: " + std::string(label), "missing"));
}

Status EventWriter::emit(std::string line) {
  line += '\n';
  // The serialised line is the write buffer: one write per event (atomic on
  // a pipe for short events), nothing held back between events.
  return write_all(fd_, line);
}

}  // namespace ad
