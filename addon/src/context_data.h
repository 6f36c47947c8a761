// Shared state of one context or upscaler object and its queue of work items.
#pragma once

#include <napi.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "denoro.h"

// A thread-safe function of an object. The host may finalize it on its own when
// the environment ends; after that it must no longer be released or called.
struct ThreadSafeCallback {
    napi_threadsafe_function fn = nullptr;
    napi_env env                = nullptr;
    std::atomic<bool> finalized{false};  // the host destroyed it
    std::atomic<bool> closed{false};     // released or aborted: calls return at once
    bool released = false;               // the object let go of it

    explicit ThreadSafeCallback(napi_env env);
    ~ThreadSafeCallback();

    // The host's finalizer of the function; frees the record once both sides are done.
    static void onFinalize(napi_env env, void* data, void* hint);
    // Lets go of the function (calls already queued are still delivered) and of the record.
    static void release(ThreadSafeCallback* cb);
    // Aborts every function of the environment, so that a worker thread blocked on
    // a full queue returns and later lines are dropped. Used when the environment
    // starts to exit: the JavaScript thread will not take any more lines then.
    static void closeAll(napi_env env);
};

// False once the environment has started to stop: calls into JavaScript fail then.
bool canRunJavaScript(napi_env env);

struct CPPContextData {
    std::weak_ptr<CPPContextData> self;
    std::shared_ptr<dn_ctx_t> context;
    std::shared_ptr<upscaler_ctx_t> upscaler;
    ThreadSafeCallback* logFunction      = nullptr;
    ThreadSafeCallback* progressFunction = nullptr;
    std::vector<std::unique_ptr<Napi::AsyncWorker>> pendingWorkers;
    napi_env env = nullptr;
    bool running = false;  // a work item has been handed to the host and not completed

    explicit CPPContextData(napi_env env) : env(env) {}
    ~CPPContextData();

    // Releases both JavaScript functions (lines already queued are still delivered).
    void releaseFunctions();
    // While work runs, the functions keep the event loop alive; an idle object does not.
    void setFunctionsRef(bool ref);
};

std::shared_ptr<CPPContextData> makeContextData(napi_env env);

// The object whose work item runs on this thread, null elsewhere.
extern thread_local CPPContextData* currentContextData;

void runNextWorker(CPPContextData& data);
void workerFinished(CPPContextData& data);

template <typename Result, typename ExecuteFn, typename CompleteFn>
class DenoroWorker : public Napi::AsyncWorker {
public:
    DenoroWorker(Napi::Env env, std::shared_ptr<CPPContextData> data, ExecuteFn&& execute, CompleteFn&& complete)
        : Napi::AsyncWorker(env, "node-denoro-worker"),
          data_(std::move(data)),
          deferred_(Napi::Promise::Deferred::New(env)),
          execute_(std::move(execute)),
          complete_(std::move(complete)) {}

    Napi::Promise promise() const { return deferred_.Promise(); }

    void Execute() override {
        struct Scope {
            CPPContextData* previous;
            explicit Scope(CPPContextData* d) : previous(currentContextData) { currentContextData = d; }
            ~Scope() { currentContextData = previous; }
        } scope(data_.get());
        try {
            result_.emplace(execute_(*data_));
        } catch (const std::exception& e) {
            error_ = e.what();
        } catch (...) {
            error_ = "A native exception was thrown";
        }
    }

    // Runs on the JavaScript thread, also while its environment is being torn down
    // (a Worker terminated, the process exiting): nothing can be settled then, so
    // the item is only deleted and the object's waiting items are not started.
    void OnWorkComplete(Napi::Env env, napi_status status) override {
        if (status != napi_cancelled && canRunJavaScript(env)) {
            try {
                Napi::HandleScope scope(env);
                settle(env);
            } catch (const Napi::Error& e) {
                // Into the host's uncaught-exception handling, unless the environment stopped meanwhile.
                try {
                    if (canRunJavaScript(env)) {
                        napi_throw(env, e.Value());
                    }
                } catch (...) {
                }
            } catch (...) {
            }
        }
        Destroy();
    }

private:
    void settle(Napi::Env env) {
        if (result_) {
            try {
                Napi::Value value = complete_(env, std::move(*result_));
                deferred_.Resolve(value);
            } catch (const Napi::Error& e) {
                if (!canRunJavaScript(env)) {
                    return;
                }
                deferred_.Reject(e.Value());
            } catch (const std::exception& e) {
                deferred_.Reject(Napi::Error::New(env, e.what()).Value());
            }
        } else {
            deferred_.Reject(Napi::Error::New(env, error_).Value());
        }
        workerFinished(*data_);
    }

private:
    std::shared_ptr<CPPContextData> data_;
    Napi::Promise::Deferred deferred_;
    ExecuteFn execute_;
    CompleteFn complete_;
    std::optional<Result> result_;
    std::string error_;
};

// Queues one work item on the object and returns the promise it settles.
template <typename ExecuteFn, typename CompleteFn>
Napi::Promise queueDenoroWorker(Napi::Env env, const std::shared_ptr<CPPContextData>& data, ExecuteFn&& execute,
                                CompleteFn&& complete) {
    using Result = std::invoke_result_t<ExecuteFn&, CPPContextData&>;
    auto* worker = new DenoroWorker<Result, std::decay_t<ExecuteFn>, std::decay_t<CompleteFn>>(
        env, data, std::forward<ExecuteFn>(execute), std::forward<CompleteFn>(complete));
    Napi::Promise promise = worker->promise();
    // Owned by the queue until it is handed to the host, which deletes it after completion.
    data->pendingWorkers.emplace_back(worker);
    runNextWorker(*data);
    return promise;
}
