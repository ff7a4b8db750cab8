// The library's wrapper: settings, crash context, and the worker thread that
// carries out uploads and reports them.
#ifndef QUARLIN_WRAPPER_H_
#define QUARLIN_WRAPPER_H_

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "quarlin/env_builders.h"
#include "quarlin/quarlin.h"
#include "quarlin/upload.h"

namespace quarlin::internal {

class Wrapper final : public QuarlinWrapperBase {
 public:
  // Starts the worker thread; throws std::system_error when it cannot.
  Wrapper();
  // Lets the worker finish every queued upload, then joins it.
  ~Wrapper() override;
  Wrapper(const Wrapper&) = delete;
  Wrapper& operator=(const Wrapper&) = delete;

  void InitGlobalEnv(QuarlinGlobalEnvBuilderBase& builder) override;
  void InitInstanceEnv(QuarlinEnvBuilderBase& builder) override;
  void AddCrashContext(const char* key, const char* value) override;
  void UploadCrashFile(const CrashUploadRequest* request) override;
  void UploadFile(const char* path, const UploadFileCallback* callback) override;

 private:
  // An upload and where to report it: exactly one of |request|, |callback|.
  struct Job {
    Upload upload;
    const CrashUploadRequest* request = nullptr;
    const UploadFileCallback* callback = nullptr;
  };

  // |upload| with the wrapper's current settings and context.
  Upload Snapshot(Upload upload);
  void Enqueue(Job job);
  // The worker: runs jobs until the queue is empty and the wrapper stops.
  void Run();

  GlobalSettings global_;
  InstanceSettings instance_;
  std::map<std::string, std::string> context_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::mt19937_64 random_;
  std::thread worker_;
};

}  // namespace quarlin::internal

#endif  // QUARLIN_WRAPPER_H_
