// The JSON twin of a report's page for tools: {"record": the record as
// stored, "report": its index entry (ReportEntryJson), "breadcrumbs": its
// breadcrumbs (BreadcrumbsJson), "stacks": the walked
// stacks, "symbols_held": for each module of stacks.modules, in order (the
// first kMaxWalkModules), whether the collector holds its symbol file now}.
// The stacks are copied from the stored file as they are, a block at a time,
// never parsed into memory whole; null when there is no stacks file (see
// ReportStore::OpenStacks) or it is not a JSON object. What "stacks" tells
// of each frame, its scanned tail among it, is in stack_walk.h.
#ifndef ZQ_COLLECTOR_REPORT_JSON_H_
#define ZQ_COLLECTOR_REPORT_JSON_H_

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "collector/report_index.h"
#include "collector/stacks_section.h"
#include "platform/file_io.h"

namespace zq::collector {

// Answers |response| with the JSON twin of the report of |entry| and
// |record|, its stacks from |stacks| (the open stacks file, or invalid);
// |symbols_held| answers "symbols_held" (null: all false).
void AnswerReportJson(httplib::Response& response, const IndexedReport& entry, const nlohmann::json& record,
                      platform::ScopedFile stacks, const SymbolsHeld& symbols_held);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_REPORT_JSON_H_
