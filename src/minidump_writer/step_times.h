// The wall time of the named steps of a crash's capture (stopping the
// threads, reading the maps, writing memory, ...), for the reporter's
// diagnostic log and the capture benchmark. Costs one clock read a step.
#ifndef ZQ_MINIDUMP_WRITER_STEP_TIMES_H_
#define ZQ_MINIDUMP_WRITER_STEP_TIMES_H_

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace zq::minidump_writer {

class StepTimes final {
 public:
  using Clock = std::chrono::steady_clock;

  // Text put before the names of the steps marked from now on ("full ").
  void SetPrefix(std::string_view prefix) { prefix_ = prefix; }

  // Starts the next step now, without counting the time since the last mark.
  void Restart() { last_ = Clock::now(); }

  // Ends the step that ran since the last mark (or Restart) under |name|.
  void Mark(std::string_view name) {
    const Clock::time_point now = Clock::now();
    steps_.push_back({prefix_ + std::string(name),
                      std::chrono::duration<double, std::milli>(now - last_).count()});
    last_ = now;
  }

  // "attach 0.12, maps 0.05, ..." in milliseconds, in the order marked.
  std::string Text() const {
    std::string text;
    char figure[32];
    for (const Step& step : steps_) {
      std::snprintf(figure, sizeof figure, " %.2f", step.ms);
      text += (text.empty() ? "" : ", ") + step.name + figure;
    }
    return text;
  }

 private:
  struct Step {
    std::string name;
    double ms;
  };
  std::string prefix_;
  Clock::time_point last_ = Clock::now();
  std::vector<Step> steps_;
};

// Marks |name| on |times| when there is one.
inline void MarkStep(StepTimes* times, std::string_view name) {
  if (times != nullptr) times->Mark(name);
}

}  // namespace zq::minidump_writer

#endif  // ZQ_MINIDUMP_WRITER_STEP_TIMES_H_
