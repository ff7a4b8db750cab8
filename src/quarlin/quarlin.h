// quarlin: the monitoring library's programming interface, and the project's
// own stand-in for it (libquarlin.so, quarlin.dll).
//
// The maker's library is closed and not available here; this library offers
// the same interface so that the reporter links, runs and is tested against
// real behaviour. What the stand-in does with an upload:
//
//   - It takes a copy of every text it is given; callers may release their
//     builders, keys, values and paths as soon as a call returns.
//   - Each upload is queued to the wrapper's own worker thread and reported
//     exactly once, on that thread, through the request's or the callback's
//     virtual method. The wrapper keeps no pointer to the request or the
//     callback beyond that report, and destroying the wrapper first finishes
//     every queued upload.
//   - The file is copied into a spool directory under the global root path,
//     "<root>/quarlin_spool/<id>/", beside "record.json": a compact JSON
//     record with the global settings ("global"), the instance settings
//     ("instance"), the crash context pairs ("context"), the file's base name
//     and source path ("file", "source"), the kind of upload ("kind": "crash"
//     or "file") and, for a crash, its time, process name and version
//     ("crash"). <id> is the upload's time in seconds since 1970 followed by
//     "_" and 16 random hexadecimal digits; the entry appears under its final
//     name only when complete.
//   - When a host is set, the record and the file are also sent to
//     "<host>/quarlin/upload" (an "http://" prefix is added to a host given
//     without scheme) in one HTTP POST with a multipart/form-data body of two
//     parts, "record" and "file". Linux: libcurl, proxies from the
//     environment. Windows: WinHTTP.
//   - Success means the spool entry was written and, when a host is set, the
//     server answered the POST with a 2xx status.
//   - The text given to OnCrashFileProcessed is the dump path of the request.
#ifndef QUARLIN_QUARLIN_H_
#define QUARLIN_QUARLIN_H_

#include <cstdint>

// Only the functions marked QUARLIN_EXPORT are visible outside the library.
#if defined(_WIN32)
#if defined(QUARLIN_BUILDING)
#define QUARLIN_EXPORT __declspec(dllexport)
#else
#define QUARLIN_EXPORT __declspec(dllimport)
#endif
#else
#define QUARLIN_EXPORT __attribute__((visibility("default")))
#endif

namespace quarlin {

// Settings shared by every instance of an application. Made by
// CreateQuarlinGlobalEnvBuilder; each setter copies its text (null counts as
// empty) and returns the builder so that calls chain.
class QuarlinGlobalEnvBuilderBase {
 public:
  // Switches the library's debug mode for the whole process; the stand-in
  // records it in every spool record as "debug".
  static QUARLIN_EXPORT void SetIsDebug(bool is_debug);

  // Directory under which the library keeps its spool.
  virtual QuarlinGlobalEnvBuilderBase& SetRootPathName(const char* root_path) = 0;
  virtual QuarlinGlobalEnvBuilderBase& SetChannel(const char* channel) = 0;
  // Device id.
  virtual QuarlinGlobalEnvBuilderBase& SetDid(const char* device_id) = 0;
  // User id.
  virtual QuarlinGlobalEnvBuilderBase& SetUid(const char* user_id) = 0;
  virtual QuarlinGlobalEnvBuilderBase& SetAppVersion(const char* app_version) = 0;
  // Base URL of the monitoring service; empty: nothing is sent.
  virtual QuarlinGlobalEnvBuilderBase& SetHost(const char* host) = 0;

 protected:
  virtual ~QuarlinGlobalEnvBuilderBase() = default;
};

// Settings of one instance (one program) of the application. Made by
// CreateQuarlinEnvBuilder; the setter copies its text.
class QuarlinEnvBuilderBase {
 public:
  virtual QuarlinEnvBuilderBase& SetProcessName(const char* process_name) = 0;

 protected:
  virtual ~QuarlinEnvBuilderBase() = default;
};

// The library's handle: its settings, the crash context and the uploads.
class QuarlinWrapperBase {
 public:
  // One crash dump to upload, laid out and filled by the caller (x64: 80
  // bytes, the virtual-table pointer first). The library reads it only
  // during UploadCrashFile and reports through OnCrashFileProcessed.
  struct CrashUploadRequest {
    virtual ~CrashUploadRequest() = default;
    // Called exactly once per upload, possibly on another thread and
    // possibly before UploadCrashFile has returned. |text| is the library's
    // own (valid during the call only); |success| tells the outcome.
    virtual void OnCrashFileProcessed(const char* text, bool success) const = 0;

    std::uint32_t size;           // sizeof(CrashUploadRequest): 80
    std::uint32_t padding;
    const char* dump_path;        // UTF-8
    std::int64_t crash_time;      // seconds since 1970-01-01 00:00 UTC
    const char* process_name;     // UTF-8
    const char* app_version;      // UTF-8
    std::uint64_t reserved[4];    // zero
  };

  // The completion of one file upload.
  struct UploadFileCallback {
    virtual ~UploadFileCallback() = default;
    // Called exactly once per upload, possibly on another thread and
    // possibly before UploadFile has returned.
    virtual void OnFileUploaded(bool success) const = 0;
  };

  // Takes a copy of the global settings of |builder| (one made by this
  // library).
  virtual void InitGlobalEnv(QuarlinGlobalEnvBuilderBase& builder) = 0;
  // Takes a copy of the instance settings of |builder| (one made by this
  // library).
  virtual void InitInstanceEnv(QuarlinEnvBuilderBase& builder) = 0;
  // Adds or replaces one crash context pair; both texts are copied.
  virtual void AddCrashContext(const char* key, const char* value) = 0;
  // Starts the upload of the dump that |request| names. A null request is
  // ignored; a request whose size field is below 80 or that names no dump
  // is reported as a failure.
  virtual void UploadCrashFile(const CrashUploadRequest* request) = 0;
  // Starts the upload of the file at |path| (UTF-8). A null callback is
  // ignored; a null path is reported as a failure.
  virtual void UploadFile(const char* path, const UploadFileCallback* callback) = 0;

 protected:
  virtual ~QuarlinWrapperBase() = default;
};

static_assert(sizeof(void*) != 8 || sizeof(QuarlinWrapperBase::CrashUploadRequest) == 80,
              "the request record is 80 bytes in a 64-bit process");

// A new wrapper with its worker thread; null on failure.
QUARLIN_EXPORT QuarlinWrapperBase* CreateQuarlinWrapper();
// Finishes the wrapper's queued uploads, destroys it and sets |*wrapper| to
// null. Null or a null |*wrapper|: nothing happens.
QUARLIN_EXPORT void DestroyQuarlinWrapper(QuarlinWrapperBase** wrapper);

// A new global settings builder for application |app_id|; null on failure.
QUARLIN_EXPORT QuarlinGlobalEnvBuilderBase* CreateQuarlinGlobalEnvBuilder(std::int64_t app_id);
// Destroys the builder and sets |*builder| to null; null is ignored.
QUARLIN_EXPORT void DestroyQuarlinGlobalEnvBuilder(QuarlinGlobalEnvBuilderBase** builder);

// A new instance settings builder for application |app_id| and the instance
// named |instance_name| (copied; null counts as empty); null on failure.
QUARLIN_EXPORT QuarlinEnvBuilderBase* CreateQuarlinEnvBuilder(std::int64_t app_id,
                                                              const char* instance_name);
// Destroys the builder and sets |*builder| to null; null is ignored.
QUARLIN_EXPORT void DestroyQuarlinEnvBuilder(QuarlinEnvBuilderBase** builder);

}  // namespace quarlin

#endif  // QUARLIN_QUARLIN_H_
