// The shipped manifest "md5.json" of an installation (anyone may have
// changed it) and its comparison with the digests of the files found.
#include <string>
#include <string_view>
#include <vector>

#include "config/json_reader.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_entries.h"
#include "manifest/install_manifest.h"

namespace zq::fuzz {
namespace {

enum class Fate { kSame, kChanged, kVanished };

// What became of a shipped file in the simulated installation: chosen from
// the key itself, so that every input decides it the same way.
Fate FateOf(const std::string& key) {
  unsigned sum = 0;
  for (const char c : key) sum = sum * 31 + static_cast<unsigned char>(c);
  return static_cast<Fate>(sum % 3);
}

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

int Md5JsonFuzzOne(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<nlohmann::json> shipped = ParseShippedManifestFiles(text);
  const std::optional<nlohmann::json> document = ParseLenientJson(text);
  const bool has_files = document && document->is_object() && document->contains("files") &&
                         (*document)["files"].is_object();
  ZQ_FUZZ_CHECK(shipped.has_value() == has_files);
  if (!shipped) return 0;
  ZQ_FUZZ_CHECK(*shipped == (*document)["files"]);

  // The installation as found: some files unchanged, some changed, some gone.
  nlohmann::json current = nlohmann::json::object();
  nlohmann::json expected = nlohmann::json::object();
  for (const auto& [key, digest] : shipped->items()) {
    const Fate fate = FateOf(key);
    const std::string changed = "d41d8cd98f00b204e9800998ecf8427e";
    if (fate == Fate::kVanished) {
      expected[key] = "";
    } else if (fate == Fate::kChanged || !digest.is_string()) {
      const std::string found =
          digest.is_string() && digest.get_ref<const std::string&>() == changed ? "0" + changed : changed;
      current[key] = found;
      expected[key] = found;
    } else {
      current[key] = digest;
    }
  }
  const nlohmann::json differences = FindManifestDifferences(*shipped, current);
  ZQ_FUZZ_CHECK(differences == expected);
  // A manifest compared with itself differs only where its values are not
  // digests at all.
  const nlohmann::json unchanged = FindManifestDifferences(*shipped, *shipped);
  for (const auto& [key, value] : unchanged.items()) {
    ZQ_FUZZ_CHECK(value == "" && !(*shipped)[key].is_string());
  }

  std::vector<std::string> extensions(std::begin(kDefaultCriticalFileExtensions),
                                      std::end(kDefaultCriticalFileExtensions));
  bool critical = false;
  for (const auto& [key, value] : differences.items()) {
    for (const std::string& extension : extensions) {
      critical = critical || AsciiLower(key).find(extension) != std::string::npos;
    }
  }
  ZQ_FUZZ_CHECK(TouchesCriticalFile(differences, extensions) == critical);
  ZQ_FUZZ_CHECK(TouchesCriticalFile(differences, {""}) == !differences.empty());

  // The report text is written whatever the keys hold and reads back.
  nlohmann::json report = nlohmann::json::object();
  report["files"] = differences;
  report["root"] = "C:\\Program Files\\app";
  const std::string report_text =
      report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::optional<nlohmann::json> reread = ParseLenientJson(report_text);
  ZQ_FUZZ_CHECK(reread && reread->is_object() && (*reread)["files"].is_object());
  ZQ_FUZZ_CHECK((*reread)["files"].size() <= differences.size());
  return 0;
}

}  // namespace zq::fuzz
