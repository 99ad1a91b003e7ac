// A line on a gateway net, end to end: the gateway hangs, the supervision thread closes the
// line, re-opening fails with a connection time-out, the thread resets the gateway with the
// real wget through its HTTP form, and the line comes back. Pauses run in virtual time; the
// gateway reboots in real time.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "canopen_device.h"
#include "gateway_fixture.h"
#include "korvel_fixture.h"

namespace {

using Peer = KorvelTestPeer;

class GatewayReset : public KorvelTest {
 protected:
  void SetUp() override {
    KorvelTest::SetUp();
    // wget must reach the simulator itself, never a proxy.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(v);
    }
  }
  void TearDown() override {
    KorvelTest::TearDown();
    ntcan_sim::reset();  // no handle outlives the gateway
    sim_.reset();
  }

  // The gateway at `address` (the gateway file's fifteen characters name the same address),
  // its reset form on port 80 as the library's URL has no port.
  void start_gateway(const std::string& address, const std::string& written) {
    gateway_sim::Config cfg = test_gateway(std::chrono::milliseconds(300));
    cfg.address = address;
    cfg.http_port = 80;
    sim_ = std::make_unique<gateway_sim::GatewaySim>(cfg);
    std::string error;
    ASSERT_TRUE(sim_->start(error)) << error;
    configure_driver(dir_, "0 socketcand " + address + " " + std::to_string(sim_->can_port()) + " can0\n");
    write_file("esd-plugin", "PeerName 0 \"" + written + "\"\n");
  }

  // Node 5 on line 1, its SDO replies enabled, past the supervision thread's start pause.
  D_can& start_node() {
    D_can& n = node("DEV", {1, 5, 0, 0});
    EXPECT_EQ(n.init(0x585), 0);
    EXPECT_TRUE(clock_->wait_for_sleepers(1));
    clock_->advance(60LL * 1000000000LL);
    return n;
  }

  // Steps the supervision thread until done(); false if it takes more than max_steps.
  bool step_until(const std::function<bool()>& done, int max_steps) {
    for (int i = 0; i < max_steps && !done(); ++i) step();
    return done();
  }

  int open_attempts() { return static_cast<int>(ntcan_sim::calls("canOpen").size()); }

  // The gateway hangs; the line is closed after two failed status checks.
  void hang_gateway(canline* line) {
    sim_->set_down(true);
    // Steps take microseconds: first let the driver see the connection go (a read returns
    // as soon as it does).
    int r = NTCAN_RX_TIMEOUT;
    for (int tries = 0; tries < 20 && r == NTCAN_RX_TIMEOUT; ++tries) {
      CMSG m[4];
      int32_t n = 4;
      r = canRead(line->handle(), m, &n, nullptr);
    }
    ASSERT_EQ(r, NTCAN_SOCK_CMD_TIMEOUT);
    ASSERT_TRUE(step_until([&] { return line->handle() == -1; }, 3));
    EXPECT_EQ(log_.with_heading("2. canStatus returned: ").at(0).text,
              "Line : 1mess: NTCAN_SOCK_CMD_TIMEOUT(0x00000181)");
  }

  // The node reads the device's name and starts it.
  void expect_node_works(D_can& n) {
    Peer::manu(n)->set_value("");
    EXPECT_EQ(n.get_manufacture(), 0);
    EXPECT_EQ(Peer::manu(n)->value(), "Gateway device");
    auto device = sim_->device("can0", 5);
    const int commands = device->nmt_commands();
    EXPECT_EQ(n.start_node(), 0);
    // The SDO reply comes after the device took the NMT frame sent before it.
    EXPECT_EQ(n.get_hwversion(), 0);
    EXPECT_EQ(Peer::hwver(n)->value(), "HW-1");
    EXPECT_EQ(device->nmt_commands(), commands + 1);
    EXPECT_EQ(device->state(), canopen::NmtState::kOperational);
  }

  std::unique_ptr<gateway_sim::GatewaySim> sim_;
};

}  // namespace

TEST_F(GatewayReset, HungGatewayIsResetWithWgetAndTheLineComesBack) {
  ASSERT_EQ(std::system("command -v wget >/dev/null"), 0) << "wget is needed (tools/install-deps.sh installs it)";
  start_gateway("127.100.100.101", "127.100.100.101");
  clock_->set_query_step(1000);  // a lost SDO reply ends the read after 2 s of 1 us queries
  D_can& n = start_node();
  canline* line = n.line();
  ASSERT_GT(line->handle(), 0);
  expect_node_works(n);
  step();

  hang_gateway(line);
  // Re-opening fails with a connection time-out; the first failure resets the gateway.
  ASSERT_TRUE(step_until([&] { return sim_->resets() == 1; }, 4));
  EXPECT_EQ(log_.with_heading("canOpen returned: ").at(0).text, "Line : 1mess: NTCAN_SOCK_CONN_TIMEOUT(0x00000180)");
  const auto system_lines = log_.with_heading("system called with : ");
  ASSERT_EQ(system_lines.size(), 1u);
  EXPECT_EQ(system_lines[0].text,
            "wget --post-data=\"FWUpdReset=1\" http://vexiladm:***@127.100.100.101/Forms/Firmware");
  // wget asked without credentials first, as it does until challenged.
  EXPECT_EQ(sim_->form_requests(), 2);

  ASSERT_TRUE(sim_->wait_serving(kSafetyNet));
  ASSERT_TRUE(step_until([&] { return line->handle() > 0; }, 4));
  EXPECT_EQ(sim_->resets(), 1);
  expect_node_works(n);
}

TEST_F(GatewayReset, MarkerFileKeepsWgetAwayFromTheGateway) {
  start_gateway("127.100.100.102", "127.100.100.102");
  write_file("DENY-wget-reset", "");
  clock_->set_query_step(1000);
  D_can& n = start_node();
  canline* line = n.line();
  ASSERT_GT(line->handle(), 0);
  step();

  hang_gateway(line);
  const int before = open_attempts();
  // Attempts 1 and 7 would have reset the gateway.
  ASSERT_TRUE(step_until([&] { return open_attempts() >= before + 8; }, 40));
  EXPECT_EQ(line->handle(), -1);
  EXPECT_EQ(sim_->form_requests(), 0);
  EXPECT_EQ(sim_->resets(), 0);
  EXPECT_TRUE(log_.with_heading("system called with : ").empty());

  sim_->set_down(false);
  ASSERT_TRUE(sim_->wait_serving(kSafetyNet));
  ASSERT_TRUE(step_until([&] { return line->handle() > 0; }, 4));
  expect_node_works(n);
}
