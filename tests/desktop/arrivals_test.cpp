// The program as users run it, with its node on a real relay: a guest that opens a share
// and a member that writes make notifications, and the tray shows the guest.
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "desktop_testing.hpp"
#include "guest.hpp"
#include "protocols.hpp"
#include "registry.hpp"
#include "relay/testing.hpp"

namespace lumora::testing {
namespace {

const std::string item_path = "/org/ayatana/NotificationItem/main";

template <class T>
T run(asio::any_io_executor ex, core::Task<T> task) {
  return core::block_on(ex, std::move(task), std::chrono::seconds(120));
}

bool has_body(const std::vector<NotificationServer::Note>& notes, const std::string& body) {
  for (const auto& n : notes) {
    if (n.body == body) return true;
  }
  return false;
}

TEST(Arrivals, GuestAndMemberAreAnnouncedAndTheTrayCountsTheGuest) {
  core::Runtime rt(4);
  auto ex = rt.executor();
  auto relay = relay::testing::TestRelay::start(ex);
  TempDir data, share, certs;
  write_text(certs.path() / "relay.pem", relay.certificate.cert_pem);
  std::filesystem::create_directories(share.path() / "inside");

  // The member's computer is this test's endpoint.
  auto b = p2p::Builder::minimal();
  b.bind_v4({asio::ip::make_address_v4("127.0.0.1"), 0});
  b.relays({relay.url});
  b.trust(relay.trust);
  auto peer = run(ex, b.bind(ex));

  auto home = registry::Home::open(data.path());
  auto node = home.secret_key().public_key();
  auto invite = home.update([&](registry::Registry& r) {
    r.relays = {relay.url.text};
    r.webapp = "https://zadud.test";
    auto id = r.add_zadud(share.path(), "Docs & <i>co</i>").id;
    registry::Family f;
    f.name = "Famille";
    f.code = "FAM1";
    registry::Member m;
    m.name = "Paul <b>&</b>";
    m.node = peer->node_id().to_string();
    m.relays = {relay.url.text};
    f.members.push_back(m);
    r.families.push_back(f);
    return r.create_invite(node, id, "Tom & <b>Jerry</b>", true, std::nullopt);
  });

  TrayHost tray;
  NotificationServer notes;
  Child program({LUMORA_ZADUD}, {{"LUMORA_HOME", data.path().string()},
                                 {"SSL_CERT_FILE", (certs.path() / "relay.pem").string()}});
  auto item = tray.item(60s);
  ASSERT_TRUE(item) << program.stderr_text();

  // The guest gets in once the program's node is up.
  p2p::Addr addr{node, {relay.url}, {}};
  std::shared_ptr<guest::Guest> g;
  auto deadline = std::chrono::steady_clock::now() + 90s;
  while (!g && std::chrono::steady_clock::now() < deadline) {
    try {
      auto c = run(ex, guest::Guest::connect(peer, addr, std::string(proto::zadud_alpn)));
      auto hello =
          proto::Request{proto::Request::Hello{invite.ticket.invite, invite.ticket.secret}};
      if (run(ex, c->call(hello)).response.get<proto::Response::Welcome>()) g = c;
    } catch (const std::exception&) {
    }
  }
  ASSERT_TRUE(g) << program.stderr_text();

  // Names and texts from outside reach the notification server as text, never markup.
  const std::string opened =
      "Tom &amp; &lt;b&gt;Jerry&lt;/b&gt; opened “Docs &amp; &lt;i&gt;co&lt;/i&gt;”";
  EXPECT_TRUE(eventually([&] { return has_body(notes.wait_for(1, 1s), opened); }, 60s))
      << (notes.wait_for(0, 0s).empty() ? "no notification" : notes.wait_for(0, 0s)[0].body);
  EXPECT_TRUE(eventually(
      [&] { return tray.title(*item, item_path) == "Lumora Zadud: 1 guest connected"; }, 30s))
      << tray.title(*item, item_path);

  // A chat message from the member, while the window does not have the focus.
  auto windows = x11::find("Lumora Zadud", program.pid());
  if (!windows.empty()) x11::request_close(windows[0]);
  auto member = run(ex, guest::Guest::family_node(peer, node.to_string(),
                                                  std::vector<std::string>{relay.url.text}));
  run(ex, member->chat(proto::Chat{.id = 42,
                                   .group = "FAM1",
                                   .direct = false,
                                   .text = "<b>hi</b> & bye",
                                   .at = registry::now()}));
  const std::string line = "Paul &lt;b&gt;&amp;&lt;/b&gt;: &lt;b&gt;hi&lt;/b&gt; &amp; bye";
  EXPECT_TRUE(eventually([&] { return has_body(notes.wait_for(1, 1s), line); }, 60s));

  member.reset();
  g.reset();
  peer->close();
  run(ex, peer->closed());
  program.wait(1s);
}

}  // namespace
}  // namespace lumora::testing
