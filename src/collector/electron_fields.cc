/*
 * Settles a report's product, version, process type and platform by trying several fields in a
 * fixed order and taking the first non-empty text. OriginOf states the orders, FirstField walks
 * them, and FieldText makes a missing key, a value that is no string and a non-object all count as
 * empty.
 */
#include "collector/electron_fields.h"

#include <initializer_list>

namespace zq::collector {
namespace {

using nlohmann::json;

std::string FieldText(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first non-empty of (object, key) in order.
std::string FirstField(std::initializer_list<std::pair<const json*, const char*>> places) {
  for (const auto& [object, key] : places) {
    if (std::string value = FieldText(*object, key); !value.empty()) return value;
  }
  return {};
}

}  // namespace

ReportOrigin OriginOf(const json& annotations, const json& query) {
  ReportOrigin origin;
  const std::string prod = FieldText(annotations, "prod");
  const bool electron_prod = prod == kElectronProduct;
  // A null value has no fields, so pointing a place at it switches that place off without changing
  // the order of the rest. With "prod" as "Electron" and "_productName" as "Notes" the product is
  // "Notes"; without "_productName" it stays "Electron".
  const json none;
  origin.product = FirstField({{electron_prod && !FieldText(annotations, "_productName").empty() ? &none : &annotations,
                             "prod"},
                            {&annotations, "_productName"},
                            {&query, "product"}});
  // "ver" comes last and is skipped for Electron, where it would file the report under Electron's
  // version instead of the application's.
  origin.version = FirstField({{&annotations, "app_version"},
                            {&annotations, "_version"},
                            {&query, "version"},
                            {electron_prod ? &none : &annotations, "ver"}});
  origin.process_type = FirstField({{&annotations, "ptype"}, {&annotations, "process_type"}});
  origin.platform = FieldText(annotations, "platform");
  return origin;
}

}  // namespace zq::collector
