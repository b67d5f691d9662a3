#include "channel_manager/manager.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "channel_manager/log_message.hpp"
#include "runtime/interval.hpp"
#include "runtime/spawn.hpp"
#include "util/escape.hpp"
#include "util/log.hpp"

namespace tavrine::channel_manager::manager {

namespace asio = boost::asio;
namespace program_logs = parts::cc::program_logs;
using parts::cc::cc_global::LogRefresh;
using Kind = ChannelProviderErr::Kind;

// ---------------------------------------------------------------------------
// Errors

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::WebSocketConnErr: return "WebSocketConnErr";
    case Kind::UnknownWebSocketTypeReturned: return "UnknownWebSocketTypeReturned";
    case Kind::CannotSendMsgErr: return "CannotSendMsgErr";
    case Kind::NoChannelFound: return "NoChannelFound";
    case Kind::NoGrants: return "NoGrants";
    case Kind::TimeoutErr: return "TimeoutErr";
    case Kind::NoAcknowledgmentErr: return "NoAcknowledgmentErr";
    case Kind::SocketErr: return "SocketErr";
  }
  return "SocketErr";
}

namespace {

std::string_view display_prefix(Kind kind) {
  switch (kind) {
    case Kind::WebSocketConnErr: return "WebSocket connection failed: ";
    case Kind::UnknownWebSocketTypeReturned: return "Unknown type of web socket returned: ";
    case Kind::CannotSendMsgErr: return "Cannot send message: ";
    case Kind::NoChannelFound: return "No channel found for the given parameter: ";
    case Kind::NoGrants: return "No channel grants: ";
    case Kind::TimeoutErr: return "Timeout error: ";
    case Kind::NoAcknowledgmentErr: return "No ack received error: ";
    case Kind::SocketErr: return "Socket error: ";
  }
  return "Socket error: ";
}

}  // namespace

ChannelProviderErr::ChannelProviderErr(Kind kind, std::string text)
    : kind_(kind), text_(std::move(text)), display_(std::string(display_prefix(kind)) + text_) {}

std::string escape_debug(std::string_view text) { return util::escape_text(text, util::kDebugEscapes); }

std::string ChannelProviderErr::debug() const {
  return std::string(kind_name(kind_)) + "(" + escape_debug(text_) + ")";
}

net::WebSocketOptions default_channel_websocket_options() {
  net::WebSocketOptions o;
  o.handshake_timeout = std::chrono::seconds(10);
  o.write_timeout = std::chrono::seconds(10);
  return o;
}

// ---------------------------------------------------------------------------
// The manager

ChannelManager::ChannelManager(std::shared_ptr<ChannelApiProvider> api, ChannelManagerOptions options)
    : api_(std::move(api)),
      sockets_(runtime::make_shared_guarded<sockets::SocketMap>()),
      options_(std::move(options)),
      skipped_(std::make_shared<SkippedGrants>()),
      inbound_wake_(std::make_shared<runtime::WatchSender<Unit>>(runtime::make_watch<Unit>(Unit{}).first)),
      positions_(options_.positions ? options_.positions
                                    : program_logs::PositionStore::of(options_.log_positions_dir)) {}

net::WebSocketOptions ChannelManager::channel_websocket_options() const {
  net::WebSocketOptions o = options_.websocket;
  // Weak: a socket kept alive by someone else must not keep the wake-up open.
  std::weak_ptr<runtime::WatchSender<Unit>> wake = inbound_wake_;
  o.on_event = [wake, also = std::move(o.on_event)] {
    if (also) also();
    if (auto w = wake.lock()) w->send(Unit{});
  };
  return o;
}

void ChannelManager::report_skipped(const ChannelGrant& grant, const ChannelProviderErr& error) const {
  const bool first = skipped_->reported.insert(grant.channel_name).second;
  // The error texts carry no URL query (the WebSocket client leaves it out).
  if (first)
    log::warn(kLogTarget, "Skipping channel grant {}: {}", grant.channel_name, error.display());
  else
    log::debug(kLogTarget, "Skipping channel grant {}: {}", grant.channel_name, error.display());
}

void ChannelManager::forget_skipped(const std::string& channel_name) const {
  skipped_->reported.erase(channel_name);
}

bool ChannelManager::was_skipped(const std::string& channel_name) const {
  return skipped_->reported.contains(channel_name);
}

namespace {

// Ends a channel that left the map: a close frame within the write deadline,
// then the connection is dropped; the position its receipts last confirmed
// is written. Runs on its own so that no lock waits for it.
asio::awaitable<void> close_channel(sockets::SharedSocket socket,
                                    std::shared_ptr<program_logs::PositionStore> positions) {
  auto s = co_await socket->lock();
  if (s->connection.is_open()) co_await s->connection.close();
  std::string program_id = s->program_id;
  s.release();
  co_await positions->flush(std::move(program_id));
}

void close_channels(const asio::any_io_executor& ex, std::vector<sockets::SharedSocket> removed,
                    const std::shared_ptr<program_logs::PositionStore>& positions) {
  for (auto& socket : removed) runtime::spawn(ex, close_channel(std::move(socket), positions), "close log channel");
}

}  // namespace

asio::awaitable<ChannelResult> ChannelManager::initialize(RefreshProgramLogs refresh) {
  auto grants = co_await api_->get_channel_grants();
  if (!grants)
    co_return make_err(ChannelProviderErr(
        Kind::NoGrants, "Failed to retrieve channel grants during initialisation. The API returned no data."));
  for (const auto& grant : *grants) {
    auto added = co_await add_managed_channel(grant, refresh);
    if (!added) report_skipped(grant, added.error());
  }
  const auto ex = co_await asio::this_coro::executor;
  handle_keep_alives(ex);
  handle_channels(ex, refresh);
  handle_message_processing(ex);
  co_return Unit{};
}

asio::awaitable<ChannelResult> ChannelManager::add_managed_channel(const ChannelGrant& grant,
                                                                   RefreshProgramLogs refresh) {
  if (grant.channel_type.type != api_response::kProgramLogChannelType)
    co_return make_err(ChannelProviderErr(Kind::UnknownWebSocketTypeReturned, grant.channel_type.type));
  // The connection is made without the map: only the finished socket is stored.
  auto connected = co_await net::WebSocket::connect(grant.url, channel_websocket_options());
  if (!connected) co_return make_err(ChannelProviderErr(Kind::WebSocketConnErr, connected.error()));
  auto socket = sockets::make_socket(std::move(*connected), grant.channel_type.program_id);
  sockets::SharedSocket replaced;
  {
    auto map = co_await sockets_->lock();
    auto& slot = (*map)[grant.channel_name];
    replaced = std::exchange(slot, std::move(socket));
  }
  inbound_wake_->send(Unit{});
  if (replaced) {
    std::vector<sockets::SharedSocket> removed;
    removed.push_back(std::move(replaced));
    close_channels(co_await asio::this_coro::executor, std::move(removed), positions_);
  }
  forget_skipped(grant.channel_name);
  {
    auto flag = co_await refresh->lock();
    *flag = LogRefresh::RefreshRequested;
  }
  co_return Unit{};
}

asio::awaitable<ChannelResult> ChannelManager::update_managed_channels(RefreshProgramLogs refresh) {
  auto grants = co_await api_->get_channel_grants();
  if (!grants) co_return make_err(ChannelProviderErr(Kind::NoGrants, "No channel grants found."));
  for (const auto& grant : *grants) {
    bool known;
    {
      auto map = co_await sockets_->lock();
      known = map->contains(grant.channel_name);
    }
    if (known) continue;
    if (was_skipped(grant.channel_name))
      log::debug(kLogTarget, "New channel with name {} discovered. Adding to managed list.", grant.channel_name);
    else
      log::info(kLogTarget, "New channel with name {} discovered. Adding to managed list.", grant.channel_name);
    auto added = co_await add_managed_channel(grant, refresh);
    if (!added) report_skipped(grant, added.error());
  }
  co_return Unit{};
}

asio::awaitable<ChannelResult> ChannelManager::send_program_log(std::string program_id, std::string body,
                                                                std::string time) {
  auto map = co_await sockets_->lock();
  const sockets::SocketMap snapshot = *map;
  for (const auto& [name, socket] : snapshot) {
    auto s = co_await socket->lock();
    if (s->program_id != program_id) continue;
    auto message = program_logs::create_payload(body, time);
    Result<Unit> sent = make_err(program_logs::kFailedToParseTimestamp);
    if (message) {
      sent = co_await s->connection.send_text(message->dump());
      // A failed write may have gone out in part: the receipts can no longer be matched.
      if (sent) ++s->messages_sent;
      else s->receipts_unreliable = true;
    }
    s.release();
    if (!sent) {
      co_await program_logs::update_log_position(*positions_, program_id, time);
      co_return make_err(ChannelProviderErr(Kind::CannotSendMsgErr, sent.error()));
    }
    log::debug(kLogTarget, "sent PROGRAM_LOG: {} with the timestamp: {}", body, time);
    co_return Unit{};
  }
  co_await program_logs::update_log_position(*positions_, program_id, time);
  co_return make_err(ChannelProviderErr(Kind::NoChannelFound, program_id));
}

asio::awaitable<ChannelResult> ChannelManager::send_program_batch_logs(std::string program_id,
                                                                       std::vector<std::string> messages,
                                                                       std::string resume_time,
                                                                       std::string delivered_time) {
  std::vector<std::string> names;
  {
    auto map = co_await sockets_->lock();
    for (const auto& entry : *map) names.push_back(entry.first);
  }
  const std::size_t chunk_size = std::max<std::size_t>(1, options_.batch_chunk_size);
  for (const auto& name : names) {
    sockets::SharedSocket socket;
    {
      auto map = co_await sockets_->lock();
      const auto it = map->find(name);
      if (it == map->end()) continue;
      socket = it->second;
    }
    auto s = co_await socket->lock();
    if (s->program_id != program_id) continue;
    std::optional<std::string> failure;
    const std::size_t total = messages.size();
    for (std::size_t start = 0; start < total; start += chunk_size) {
      const std::size_t end = std::min(total, start + chunk_size);
      std::vector<std::string> chunk;
      if (start == 0 && end == total) {
        chunk = std::move(messages);  // the usual batch: one chunk, no copy
      } else {
        chunk.assign(std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(start)),
                     std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(end)));
      }
      auto sent = co_await s->connection.send_texts(std::move(chunk));
      if (!sent) {
        failure = sent.error();
        s->receipts_unreliable = true;
        s->awaited.clear();
        break;
      }
      s->messages_sent += end - start;
      if (options_.on_batch_chunk_sent) options_.on_batch_chunk_sent(end - start);
      co_await runtime::sleep_for(options_.batch_chunk_pause);
    }
    if (!failure && !delivered_time.empty() && !s->receipts_unreliable)
      s->awaited.push_back({s->messages_sent, std::move(delivered_time)});
    if (!failure) log::debug(kLogTarget, "Sent {} logs for batching.", total);
    s.release();
    if (failure) {
      co_await program_logs::update_log_position(*positions_, program_id, resume_time);
      co_return make_err(ChannelProviderErr(Kind::CannotSendMsgErr, *failure));
    }
    co_return Unit{};
  }
  co_await program_logs::update_log_position(*positions_, program_id, resume_time);
  co_return make_err(ChannelProviderErr(Kind::NoChannelFound, program_id));
}

// ---------------------------------------------------------------------------
// Liveness tasks

std::string render_pings_table(const std::vector<std::pair<std::string, std::uint16_t>>& rows) {
  std::vector<std::pair<std::string, std::string>> cells;
  cells.emplace_back("Channel", "Pings in flight");
  // Channel names come from the cloud: escaped, so none can break the table's lines.
  for (const auto& [name, pings] : rows) cells.emplace_back(log::escape_controls(name), std::to_string(pings));
  std::size_t w1 = 0, w2 = 0;
  for (const auto& [a, b] : cells) {
    w1 = std::max(w1, a.size());
    w2 = std::max(w2, b.size());
  }
  const std::string rule = "+" + std::string(w1 + 2, '-') + "+" + std::string(w2 + 2, '-') + "+";
  std::string out = rule;
  for (const auto& [a, b] : cells) out += fmt::format("\n| {:<{}} | {:<{}} |\n{}", a, w1, b, w2, rule);
  return out;
}

// The receipts of the message service are small objects of plain text
// members ({"result":"ok","messageId":"..."}); one comes for every line
// sent. Such an object is read here without building a JSON value. Nothing
// when the text is anything else (escapes, other value types, bytes beyond
// ASCII, malformed text): the JSON reader decides then.
namespace {

std::optional<bool> flat_receipt_taken(std::string_view text) {
  std::size_t i = 0;
  const auto blanks = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  // A string without escapes, control characters or bytes beyond ASCII.
  const auto plain_string = [&]() -> std::optional<std::string_view> {
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    const std::size_t start = ++i;
    for (; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '"') return text.substr(start, i++ - start);
      if (c == '\\' || c < 0x20 || c >= 0x80) return std::nullopt;
    }
    return std::nullopt;
  };
  std::optional<bool> taken;  // the last "result" member wins, as with the JSON reader
  blanks();
  if (i >= text.size() || text[i++] != '{') return std::nullopt;
  blanks();
  if (i < text.size() && text[i] == '}') {
    ++i;
  } else {
    for (;;) {
      blanks();
      const auto key = plain_string();
      if (!key) return std::nullopt;
      blanks();
      if (i >= text.size() || text[i++] != ':') return std::nullopt;
      blanks();
      const auto value = plain_string();
      if (!value) return std::nullopt;
      if (*key == "result") taken = *value == "ok";
      blanks();
      if (i >= text.size()) return std::nullopt;
      const char c = text[i++];
      if (c == '}') break;
      if (c != ',') return std::nullopt;
    }
  }
  blanks();
  if (i != text.size()) return std::nullopt;
  return taken.value_or(false);
}

}  // namespace

bool receipt_taken(std::string_view text) {
  if (const auto flat = flat_receipt_taken(text)) return *flat;
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return false;
  const auto result = doc.find("result");
  return result != doc.end() && result->is_string() && result->get_ref<const std::string&>() == "ok";
}

namespace {

asio::awaitable<void> keep_alive_task(sockets::SharedSocketMap socket_map, ChannelManagerOptions options,
                                      std::shared_ptr<program_logs::PositionStore> positions) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    log::debug(kLogTarget, "Pinging program channels.");
    co_await runtime::sleep_for(options.keep_alive_wait);
    auto map = co_await socket_map->lock();
    const sockets::SocketMap snapshot = *map;

    std::vector<std::pair<std::string, std::uint16_t>> rows;
    for (const auto& [name, socket] : snapshot) {
      auto s = co_await socket->lock();
      rows.emplace_back(name, s->pings_in_flight);
    }
    if (log::enabled(log::Level::Debug, kLogTarget))
      log::write_block(log::Level::Debug, kLogTarget, "\n" + render_pings_table(rows));

    std::vector<std::string> remove;
    for (const auto& [name, socket] : snapshot) {
      auto s = co_await socket->lock();
      if (s->pings_in_flight > options.max_pings_in_flight) {
        log::debug(kLogTarget, "Channel '{}' failed to respond after {} pings. Removing it.", name,
                   s->pings_in_flight);
        remove.push_back(name);
        continue;
      }
      // Bounded by the write deadline: a peer that stopped reading fails the ping.
      auto pinged = co_await s->connection.ping();
      if (!pinged) {
        remove.push_back(name);
        continue;
      }
      if (s->pings_in_flight == 0) {
        s->pings_in_flight = 1;
        continue;
      }
      auto saved = co_await positions->set_refresh_tailing(s->program_id, true);
      if (!saved)
        log::debug(kLogTarget, "Error saving log positions for program {}: {}", s->program_id, saved.error());
      log::debug(kLogTarget, "Instructed to re-position the logs for program_id {}", s->program_id);
      co_await runtime::sleep_for(options.unanswered_ping_pause);
      ++s->pings_in_flight;
    }

    std::vector<sockets::SharedSocket> removed;
    for (const auto& name : remove) {
      const auto it = map->find(name);
      if (it == map->end()) continue;
      removed.push_back(std::move(it->second));
      map->erase(it);
    }
    map.release();
    close_channels(ex, std::move(removed), positions);
  }
}

asio::awaitable<void> refresh_task(runtime::Shared<ChannelManager> manager, RefreshProgramLogs refresh,
                                   std::chrono::steady_clock::duration period) {
  runtime::Interval interval(co_await asio::this_coro::executor, period);
  for (;;) {
    co_await interval.tick();
    auto m = co_await manager->lock();
    auto updated = co_await m->update_managed_channels(refresh);
    m.release();
    if (!updated) log::debug(kLogTarget, "Failed to update managed channels: {}", updated.error().display());
  }
}

// Rounds over the channels, in the map's order, with the map held for the
// round; each takes every event queued on each channel. Between rounds the
// task sleeps until a socket queues an event or a channel is stored, and
// then keeps at least the round wait since the previous round began. The
// wake-up is a version: anything queued since the task last looked, during
// the round included, ends the sleep at once, so nothing waits for a later
// frame to be noticed.
asio::awaitable<void> inbound_task(sockets::SharedSocketMap socket_map, runtime::WatchReceiver<Unit> wake,
                                   ChannelManagerOptions options,
                                   std::shared_ptr<program_logs::PositionStore> positions) {
  using clock = std::chrono::steady_clock;
  // Channels stored before the task subscribed may hold events already.
  auto round_began = clock::now();
  co_await runtime::sleep_for(options.inbound_round_wait);
  for (bool first = true;; first = false) {
    if (!first) {
      if (!co_await wake.changed()) co_return;  // the manager is gone
      const auto due = round_began + options.inbound_round_wait;
      if (clock::now() < due) co_await runtime::sleep_for(due - clock::now());
    }
    // What was queued up to here is taken by this round: no empty round after it.
    if (wake.has_changed()) co_await wake.changed();
    round_began = clock::now();
    auto map = co_await socket_map->lock();
    if (options.on_inbound_round) options.on_inbound_round();
    const sockets::SocketMap snapshot = *map;
    for (const auto& [name, socket] : snapshot) {
      auto s = co_await socket->lock();
      // Only what is queued already: a read is never cancelled, and an ended
      // or failed connection is left to the keep-alive.
      std::size_t receipts = 0, refused = 0;
      for (;;) {
        auto event = s->connection.try_next();
        if (!event || event->kind == net::WsEventKind::Ended || event->kind == net::WsEventKind::Error) break;
        s->pings_in_flight = 0;
        switch (event->kind) {
          case net::WsEventKind::Text:
            ++receipts;
            if (!receipt_taken(event->data)) ++refused;
            break;
          case net::WsEventKind::Pong: break;
          default: log::debug(kLogTarget, "Unsupported message type received on channel {}.", name);
        }
      }
      if (receipts == 0) continue;
      auto saved = co_await positions->set_refresh_tailing(s->program_id, false);
      if (!saved)
        log::debug(kLogTarget, "Error saving log positions for program {}: {}", s->program_id, saved.error());
      s->receipts += receipts;
      if (refused > 0) {
        s->receipts_unreliable = true;
        s->awaited.clear();
      }
      std::string delivered;
      while (!s->awaited.empty() && s->awaited.front().messages <= s->receipts) {
        delivered = std::move(s->awaited.front().time);
        s->awaited.pop_front();
      }
      if (!delivered.empty()) co_await positions->store_delivered(s->program_id, std::move(delivered));
    }
  }
}

}  // namespace

void ChannelManager::handle_keep_alives(const asio::any_io_executor& ex) const {
  runtime::spawn(ex, keep_alive_task(sockets_, options_, positions_), "channel keep-alive");
}

void ChannelManager::handle_channels(const asio::any_io_executor& ex, RefreshProgramLogs refresh) const {
  // The refresh works on its own copy of the manager (same provider, same map).
  auto copy = runtime::make_shared_guarded<ChannelManager>(*this);
  runtime::spawn(ex, refresh_task(std::move(copy), std::move(refresh), options_.refresh_period), "channel refresh");
}

void ChannelManager::handle_message_processing(const asio::any_io_executor& ex) const {
  runtime::spawn(ex, inbound_task(sockets_, inbound_wake_->subscribe(), options_, positions_), "channel inbound");
}

// ---------------------------------------------------------------------------
// Component start

asio::awaitable<SharedChannelManager> start_channel_manager(std::shared_ptr<ChannelApiProvider> provider,
                                                            RefreshProgramLogs refresh,
                                                            ChannelManagerOptions options) {
  auto manager = runtime::make_shared_guarded<ChannelManager>(std::move(provider), std::move(options));
  {
    auto m = co_await manager->lock();
    auto initialised = co_await m->initialize(refresh);
    if (!initialised)
      log::error(kStartLogTarget, "Failed to initialize channel manager: {}", initialised.error().debug());
    else
      log::info(kStartLogTarget, "Channel manager initialized successfully.");
  }
  co_return manager;
}

asio::awaitable<SharedChannelManager> start_channel_manager(RefreshProgramLogs refresh,
                                                            ChannelManagerStartOptions options) {
  auto config = parts::config::AgentConfig::create(options.config_path);
  auto client = std::make_shared<api::ChannelApiClient>(config, std::move(options.api_base_url));
  co_return co_await start_channel_manager(std::move(client), std::move(refresh), std::move(options.manager));
}

}  // namespace tavrine::channel_manager::manager
