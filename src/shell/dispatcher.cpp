/*
 * Finds a page command by its exact name in one constant table and runs it, either in place on the
 * calling thread or as a detached task on the run time. Each table row joins a name to a body and
 * the descriptors of its arguments; the run templates decode the call's JSON by those descriptors,
 * pass the values to the body and turn its result into a reply. Both ways catch what a body throws
 * and answer it as an error text. A name that is not in the table is reported by the return value
 * alone, and its reply callback is left uncalled.
 */
#include "shell/dispatcher.h"

#include "common/db.h"
#include "common/propagate.h"
#include "common/runtime.h"
#include "server/server_commands.h"
#include "shell/command_args.h"
#include "shell/database_files.h"
#include "shell/device_commands.h"
#include "shell/focus.h"
#include "shell/identity.h"
#include "shell/tx_session.h"
#include "shell/write_lock.h"
#include "shell/write_transaction.h"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <string_view>

namespace tavolin::shell {

using platform::CommandCall;
using platform::CommandResult;
using platform::CommandValue;
using platform::RawBytes;
using platform::to_command_result;

namespace {

using boost::asio::awaitable;

// What a body may use of its call besides the decoded arguments.
struct Call {
  // Shared ownership: an asynchronous task keeps its own Call, so the application handle lives at
  // least as long as the task does.
  AppPtr app;
  Json args;
  std::function<void(std::int64_t, Json)> send_channel;
  // Goes to the decoder beside `args`: a parsed JSON object keeps one value for a key, so a
  // repeated key cannot be seen in `args` itself.
  std::vector<platform::RepeatedKey> repeated_keys;
};

// The body's return type picks the overload: bodies that answer JSON come here, those that answer
// bytes use the one below.
CommandResult to_reply(std::expected<Json, std::string> result) {
  return to_command_result(std::move(result));
}
// An error text is passed on as it is; bytes are moved into the reply without becoming JSON.
CommandResult to_reply(std::expected<RawBytes, std::string> result) {
  RETURN_IF_ERROR(result);
  return CommandValue(std::move(*result));
}

// Decodes one value for each descriptor, in the order listed, and calls the body with the call and
// those values. The body's parameters must therefore match the descriptors in number, order and
// type: "key" and "value" of set_persisted_identity arrive as `k` and `v`. When decoding fails the
// body is not run, and the decoder's error is the reply.
template <class Body, class... Args>
CommandResult run_sync(const Call& call, std::string_view name, Body body, const Args&... args) {
  auto decoded = decode_args(call.args, call.repeated_keys, name, args...);
  RETURN_IF_ERROR(decoded);
  return to_reply(
      std::apply([&](auto&&... values) { return body(call, std::move(values)...); }, std::move(*decoded)));
}

// Decoding happens inside the task, so a refused argument is answered from
// the run time like any other reply of an asynchronous command.
template <class Body, class... Args>
awaitable<CommandResult> run_async(Call call, std::string_view name, Body body, Args... args) {
  // The parameters are taken by value because they must live in the coroutine frame; a reference
  // could dangle once the caller has returned. `name` may be a view, since it points at a string
  // literal in the command table.
  auto decoded = decode_args(call.args, call.repeated_keys, name, args...);
  CO_RETURN_IF_ERROR(decoded);
  // The body gets `call` by reference into this frame, which stays alive until the awaited work is
  // done.
  auto result = co_await std::apply([&](auto&&... values) { return body(call, std::move(values)...); },
                                    std::move(*decoded));
  co_return to_reply(std::move(result));
}

using SyncRun = CommandResult (*)(const Call&, std::string_view name);
using AsyncRun = awaitable<CommandResult> (*)(Call, std::string_view name);

// Exactly one of the two function pointers is set. dispatch_command tests `sync` first and
// run_task calls `async` without a check, so a row with neither would call a null pointer.
struct Command {
  std::string_view name;
  SyncRun sync = nullptr;
  AsyncRun async = nullptr;
};

// The command is named once, as an identifier, so its reply texts cannot drift
// from the name the page calls.
#define SYNC(cmd, ...)                                                                  \
  Command {                                                                             \
#cmd, [](const Call& c, std::string_view n) { return run_sync(c, n, __VA_ARGS__); } \
  }
// The outer lambda must capture nothing, as it is stored as a plain function pointer. An ASYNC
// body returns an awaitable, which run_async awaits; a SYNC body returns the finished result.
#define ASYNC(cmd, ...)                                                                               \
  Command {                                                                                           \
#cmd, nullptr, [](Call c, std::string_view n) { return run_async(std::move(c), n, __VA_ARGS__); } \
  }

// Searched from the front, so a second row with the same name would never be reached. The
// descriptor's text is the key the page sends, such as "deviceId"; the lambda's parameter name is
// free.
const Command kCommands[] = {
    SYNC(focus_webview, [](const Call& c) { return focus_webview(c.app); }),
    SYNC(get_local_server_url, [](const Call&) { return server::get_local_server_url(); }),
    SYNC(get_pairing_code, [](const Call&) { return server::get_pairing_code(); }),
    SYNC(get_paired_devices, [](const Call&) { return server::get_paired_devices(); }),
    SYNC(
        broadcast_pos_event, [](const Call&, Json e) { return server::broadcast_pos_event(std::move(e)); },
        AnyArg{"event"}),
    ASYNC(
        remove_paired_device,
        [](const Call&, std::string id) { return server::remove_paired_device(std::move(id)); },
        TextArg{"deviceId"}),
    SYNC(
        get_persisted_identity, [](const Call&, std::string k) { return get_persisted_identity(k); },
        TextArg{"key"}),
    SYNC(
        set_persisted_identity,
        [](const Call&, std::string k, std::string v) { return set_persisted_identity(k, v); },
        TextArg{"key"}, TextArg{"value"}),
    // A pool still being opened is as good as open: the file is not its own.
    SYNC(delete_database,
         [](const Call& c) {
           // The state is read once, so that both comparisons judge the same moment even if the
           // pool changes state meanwhile.
           const PoolOpening pool = db_pool_slot().state();
           return delete_database(*c.app, pool == PoolOpening::opening || pool == PoolOpening::ready);
         }),
    SYNC(prepare_diagnostics_snapshot_path,
         [](const Call& c) { return prepare_diagnostics_snapshot_path(*c.app); }),
    // Cleaning the snapshot rewrites the whole file: never on the window thread.
    ASYNC(read_diagnostics_snapshot,
          [](const Call& c) { return read_diagnostics_snapshot_off_window(c.app); }),
    ASYNC(db_write_lock_acquire, [](const Call&) { return db_write_lock_acquire(); }),
    SYNC(db_write_lock_release, [](const Call&) { return db_write_lock_release(); }),
    ASYNC(
        exec_write_transaction,
        [](const Call&, std::vector<TxStatement> s) { return exec_write_transaction(std::move(s)); },
        StatementsArg{"statements"}),
    ASYNC(tx_begin, [](const Call&) { return tx_begin(); }),
    ASYNC(
        tx_execute,
        [](const Call&, std::string t, std::string s, std::vector<Json> p) {
          // The lambda is no coroutine: its parameters are gone as soon as it returns the
          // awaitable, so the values are moved on and not lent out.
          return tx_execute(std::move(t), std::move(s), std::move(p));
        },
        TextArg{"token"}, TextArg{"sql"}, SequenceArg{"params"}),
    ASYNC(
        tx_select,
        [](const Call&, std::string t, std::string s, std::vector<Json> p) {
          return tx_select(std::move(t), std::move(s), std::move(p));
        },
        TextArg{"token"}, TextArg{"sql"}, SequenceArg{"params"}),
    ASYNC(
        tx_commit, [](const Call&, std::string t) { return tx_commit(std::move(t)); }, TextArg{"token"}),
    ASYNC(
        tx_rollback, [](const Call&, std::string t) { return tx_rollback(std::move(t)); }, TextArg{"token"}),
    ASYNC(
        print_raw,
        [](const Call&, std::string p, std::vector<std::uint8_t> d) {
          return print_raw(std::move(p), std::move(d));
        },
        TextArg{"printerName"}, BytesArg{"data"}),
    ASYNC(list_printers, [](const Call&) { return list_printers(); }),
    ASYNC(scale_ports, [](const Call&) { return scale_ports(); }),
    ASYNC(
        scale_open,
        [](const Call& c, std::string p, std::int64_t b, std::int64_t e) {
          // The page sends the channel as a number under "events". The callback is copied out of
          // the call, so the EventChannel can go on sending after this task and its Call have
          // ended.
          return scale_open(std::move(p), b, EventChannel{e, c.send_channel});
        },
        TextArg{"port"}, I64Arg{"baud"}, I64Arg{"events"}),
    ASYNC(
        scale_heartbeat, [](const Call&, std::int64_t id) { return scale_heartbeat(id); }, I64Arg{"id"}),
    ASYNC(
        scale_close, [](const Call&, std::int64_t id) { return scale_close(id); }, I64Arg{"id"}),
    ASYNC(ota_native_version, [](const Call& c) { return ota_native_version(c.app); }),
    ASYNC(
        ota_file_exists, [](const Call& c, std::string p) { return ota_file_exists(c.app, std::move(p)); },
        TextArg{"path"}),
    ASYNC(
        ota_read, [](const Call& c, std::string p) { return ota_read(c.app, std::move(p)); },
        TextArg{"path"}),
    ASYNC(
        ota_save,
        [](const Call& c, std::string p, std::string t) {
          return ota_save(c.app, std::move(p), std::move(t));
        },
        TextArg{"path"}, TextArg{"content"}),
    ASYNC(
        ota_download,
        [](const Call& c, std::string u, std::string d) {
          return ota_download(c.app, std::move(u), std::move(d));
        },
        TextArg{"url"}, TextArg{"destPath"}),
    ASYNC(
        ota_fetch_text, [](const Call& c, std::string u) { return ota_fetch_text(c.app, std::move(u)); },
        TextArg{"url"}),
    ASYNC(ota_cache_dir, [](const Call& c) { return ota_cache_dir(c.app); }),
    ASYNC(
        install_apk, [](const Call& c, std::string p) { return install_apk(c.app, std::move(p)); },
        TextArg{"path"}),
    ASYNC(
        download_apk, [](const Call& c, std::string u) { return download_apk(c.app, std::move(u)); },
        TextArg{"url"}),
    ASYNC(
        cctv_pair, [](const Call& c, std::optional<Json> p) { return cctv_pair(c.app, std::move(p)); },
        NullableRecordArg{"pairing", "Pairing", true}),
    ASYNC(cctv_pairing, [](const Call& c) { return cctv_pairing(c.app); }),
    ASYNC(
        cctv_request, [](const Call& c, std::optional<Json> e) { return cctv_request(c.app, std::move(e)); },
        NullableAnyArg{"event"}),
    ASYNC(cctv_host_status, [](const Call&) { return cctv_host_status(); }),
    ASYNC(
        cctv_host_install,
        [](const Call&, Json m, Json e) { return cctv_host_install(std::move(m), std::move(e)); },
        RecordArg{"manifest", "Manifest", true}, RecordArg{"enrolment", "Enrolment", true}),
};

#undef SYNC
#undef ASYNC

// The pointer leads into the static table, so a detached task can keep it; null means the name is
// unknown.
const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands)
    if (command.name == name) return &command;
  return nullptr;
}

// A body that throws would otherwise leave the page waiting for ever; one
// that ran out of memory says so, and the till goes on.
CommandResult failure_text(std::exception_ptr error) {
  return std::unexpected(work_failure_text(error, "command failed"));
}

awaitable<void> run_task(const Command* command, Call call, std::function<void(CommandResult)> reply) {
  CommandResult result;
  try {
    result = co_await command->async(std::move(call), command->name);
  } catch (...) {
    result = failure_text(std::current_exception());
  }
  // Outside the try block: if the reply itself threw, catching it there would answer the same call
  // a second time.
  reply(std::move(result));
}

}  // namespace

bool dispatch_command(const std::shared_ptr<platform::AppHandle>& app, CommandCall call) {
  const Command* command = find_command(call.name);
  if (command == nullptr) return false;
  // Only now is anything moved out of `call`. Its `reply` stays behind, because the synchronous
  // branch calls it here while the other hands it to the task.
  Call body_call{app, std::move(call.args), std::move(call.send_channel), std::move(call.repeated_keys)};
  if (command->sync != nullptr) {
    CommandResult result;
    try {
      result = command->sync(body_call, command->name);
    } catch (...) {
      result = failure_text(std::current_exception());
    }
    call.reply(std::move(result));
    return true;
  }
  // The task owns both the call and the reply. True is returned without waiting, so a later
  // failure reaches the page through the reply and not through this result.
  spawn_detached(runtime().executor(), run_task(command, std::move(body_call), std::move(call.reply)));
  return true;
}

}  // namespace tavolin::shell
