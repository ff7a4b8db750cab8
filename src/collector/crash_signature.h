// The signature of a crash, by which equal crashes form a group: the top
// frames of the crashed thread, after the frames that only deliver the
// crash (the C library's abort, raise and signal machinery, the crash
// client's own handler, Windows' exception raising, the compilers' stack
// probes), as function names where symbols name them, else module+offset.
#ifndef ZQ_COLLECTOR_CRASH_SIGNATURE_H_
#define ZQ_COLLECTOR_CRASH_SIGNATURE_H_

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zq::collector {

// How many frames a signature names.
inline constexpr std::size_t kSignatureFrames = 3;

// The signature of the walked stacks |stacks| (see stack_walk.h), frames
// joined by " | ". Without a walk: from the record's crash summary |crash|
// (module+offset, or the crash reason alone).
std::string CrashSignature(const nlohmann::json& stacks, const nlohmann::json& crash);

// |function| without its parameter list and trailing qualifiers
// ("ns::f(int) const" -> "ns::f"), as a signature names it.
std::string ShortFunctionName(std::string_view function);

// True when |frame| (a frame of stack_walk.h) only delivers the crash.
bool IsDeliveryFrame(const nlohmann::json& frame);

// |frame| as a person reads it: "function [file : line]", "function" or
// "module + offset".
std::string FrameText(const nlohmann::json& frame);

// The first frame of the crashed thread that does not only deliver the crash
// (FrameText); empty without walked stacks.
std::string CrashedFrameText(const nlohmann::json& stacks);

// A stable identifier of |signature|: 16 lowercase hexadecimal digits.
std::string GroupId(std::string_view signature);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_CRASH_SIGNATURE_H_
