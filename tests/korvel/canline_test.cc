// A CAN line: handles for itself and its nodes, open failures, the gateway file, the reset.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/korvel_fixture.h"

namespace {

class Line : public KorvelTest {
 protected:
  void SetUp() override {
    KorvelTest::SetUp();
    line_.setline(1);
    line_.setbaud(NTCAN_BAUD_125);
  }

  std::pair<int, std::string> lineip(int lineno) {
    std::string ip;
    const int r = line_.getlineip(lineno, ip);
    return {r, ip};
  }

  canline line_;
};

}  // namespace

TEST_F(Line, FirstOpenBecomesTheLineHandleLaterOnesDoNot) {
  NTCAN_HANDLE first = -1;
  ASSERT_EQ(line_.can_open(first, true), 0);
  EXPECT_GT(first, 0);
  EXPECT_EQ(line_.handle(), first);
  EXPECT_TRUE(line_.is_open());

  NTCAN_HANDLE second = -1;  // a node joining the line gets a handle of its own
  ASSERT_EQ(line_.can_open(second, false), 0);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(line_.handle(), first);

  auto opens = ntcan_test::calls("canOpen");
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].args, (std::vector<long>{0, 0, 10, 100, 1000, 1000}));
  EXPECT_EQ(ntcan_test::calls("canSetBaudrate")[0].args, std::vector<long>{6});

  // A node that already holds a handle on a line that is up: no driver call.
  ntcan_test::clear_calls();
  NTCAN_HANDLE held = second;
  EXPECT_EQ(line_.can_open(held, false), 0);
  EXPECT_EQ(held, second);
  EXPECT_TRUE(ntcan_test::calls().empty());
}

TEST_F(Line, NodesCannotOpenOnALineThatIsDown) {
  NTCAN_HANDLE h = 12345;
  EXPECT_EQ(line_.can_open(h, false), -1);
  EXPECT_EQ(h, -1);
  EXPECT_TRUE(ntcan_test::calls().empty());
}

TEST_F(Line, CloseOfAClosedLineDoesNothing) {
  const auto before = clock_->now();
  EXPECT_EQ(line_.can_close(), 0);
  EXPECT_TRUE(ntcan_test::calls().empty());
  EXPECT_EQ(clock_->now(), before);  // not even the pause

  ASSERT_EQ(line_.can_open(), 0);
  const NTCAN_HANDLE h = line_.handle();
  ntcan_test::fail_close(0, NTCAN_INVALID_HANDLE, 1);
  EXPECT_EQ(line_.can_close(), NTCAN_INVALID_HANDLE);
  EXPECT_EQ(line_.handle(), -1);
  EXPECT_FALSE(line_.is_open());
  EXPECT_EQ(ntcan_test::calls("canClose")[0].handle, h);
  EXPECT_EQ(log_.with_heading("canline::canClose returned: ")[0].text,
            "NTCAN_INVALID_HANDLE(0x0000004d)");
  EXPECT_EQ(clock_->now() - before,
            2 * 5000000LL);  // 5 ms before the baud rate, 5 ms after the close
}

TEST_F(Line, OpenFailuresAreLoggedOncePerSeries) {
  ntcan_test::fail_open(0, NTCAN_NET_NOT_FOUND, 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(line_.can_open(), NTCAN_NET_NOT_FOUND);
  EXPECT_EQ(line_.handle(), -1);
  auto lines = log_.with_heading("canOpen returned: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Line : 1mess: NTCAN_NET_NOT_FOUND(0x00000013)");

  ASSERT_EQ(line_.can_open(), 0);
  line_.can_close();
  ntcan_test::fail_open(0, NTCAN_SOCK_CONN_TIMEOUT, 1);
  EXPECT_EQ(line_.can_open(), NTCAN_SOCK_CONN_TIMEOUT);
  EXPECT_EQ(log_.with_heading("canOpen returned: ").size(), 2u);
}

TEST_F(Line, BaudRateFailureIsLoggedEveryTimeAndClosesTheFreshHandle) {
  ntcan_test::fail_baudrate(0, NTCAN_INVALID_PARAMETER);
  EXPECT_EQ(line_.can_open(), NTCAN_INVALID_PARAMETER);
  EXPECT_EQ(line_.can_open(), NTCAN_INVALID_PARAMETER);
  EXPECT_EQ(line_.handle(), -1);
  EXPECT_EQ(log_.with_heading("canSetBaudrate returned: ").size(), 2u);
  auto opens = ntcan_test::calls("canOpen");
  auto closes = ntcan_test::calls("canClose");
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[0].handle, opens[0].handle);
  EXPECT_EQ(closes[1].handle, opens[1].handle);
  EXPECT_EQ(ntcan_test::open_handles(0), 0);
}

TEST_F(Line, ReopenEnablesTheLineHandlesIdentifiersAgain) {
  ASSERT_EQ(line_.can_open(), 0);
  line_.remember_id(0x185);
  line_.remember_id(0x705);
  line_.can_close();
  ASSERT_EQ(line_.can_open(), 0);
  auto adds = ntcan_test::calls("canIdAdd");
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(adds[0].handle, line_.handle());
  EXPECT_EQ(adds[0].args, std::vector<long>{0x185});
  EXPECT_EQ(adds[1].args, std::vector<long>{0x705});
}

TEST_F(Line, GatewayAddressComesFromTheEntryOfTheNet) {
  write_file("esd-plugin",
             "# PeerName 0 \"111.111.111.111\"\n"
             "PeerName\n"
             "PeerName 0 no quote here\n"
             "PeerName 1 \"10.0.0.1\"\n"
             "PeerName 12 \"192.168.100.212\"\n"
             "PeerName 0 \"192.168.100.200\" trailing\n"
             "PeerName 3 \"010.000.000.004\"");
  EXPECT_EQ(lineip(1), std::make_pair(0, std::string("192.168.100.200")));
  // Fifteen characters after the quote, the closing quote and the line end included.
  EXPECT_EQ(lineip(2), std::make_pair(-1, std::string("10.0.0.1\"\n")));
  EXPECT_EQ(lineip(4), std::make_pair(0, std::string("010.000.000.004")));
  EXPECT_EQ(lineip(13).first, -1);  // net 12 has no entry: its "1" belongs to net 1
  EXPECT_EQ(lineip(5), std::make_pair(-1, std::string()));
}

TEST_F(Line, MissingGatewayFileIsLoggedWithItsPath) {
  EXPECT_EQ(lineip(1), std::make_pair(-1, std::string()));
  auto lines = log_.with_heading("canline::getlineip cannot open  ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, dir_ + "/esd-plugin");
}

TEST_F(Line, ResetPostsTheFormWithTheCredentialsOutOfTheArgumentsAndThePasswordMaskedInTheLog) {
  install_fake_wget();
  std::string ip = "127.000.000.001";
  line_.setlineip(ip);
  line_.reset_line();
  line_.reset_line();
  auto runs = wget_runs();
  ASSERT_EQ(runs.size(), 2u);
  // The answer goes nowhere, one try bounded by a time-out, the credentials in a configuration
  // file that only wget reads: no argument holds the password.
  EXPECT_EQ(runs[0],
            "--quiet --output-document=/dev/null --tries=1 --timeout=10 --config=/dev/fd/3 "
            "--post-data=FWUpdReset=1 http://127.0.0.1/Forms/Firmware");
  EXPECT_EQ(wget_configs(),
            "http_user = vexiladm\nhttp_password = rqx8mulfo\n"
            "http_user = vexiladm\nhttp_password = rqx8mulfo\n");
  auto lines = log_.with_heading("system called with : ");
  ASSERT_EQ(lines.size(), 1u);  // once until a good status check re-arms it
  EXPECT_EQ(lines[0].text,
            "wget --post-data=\"FWUpdReset=1\" http://vexiladm:***@127.0.0.1/Forms/Firmware");
  line_.reset_first_ = false;
  line_.reset_line();
  EXPECT_EQ(log_.with_heading("system called with : ").size(), 2u);
}

TEST_F(Line, PaddedGatewayAddressIsReadAsDecimalGroups) {
  install_fake_wget();
  // A resolver reads a group with a leading zero as octal (010 is 8) or the whole text as a
  // host name (099): the reset must name the address as written in decimal.
  for (std::string ip : {"127.000.000.010", "192.168.001.010", "010.099.008.255"}) {
    line_.setlineip(ip);
    line_.reset_line();
  }
  auto runs = wget_runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_NE(runs[0].find(" http://127.0.0.10/Forms/Firmware"), std::string::npos) << runs[0];
  EXPECT_NE(runs[1].find(" http://192.168.1.10/Forms/Firmware"), std::string::npos) << runs[1];
  EXPECT_NE(runs[2].find(" http://10.99.8.255/Forms/Firmware"), std::string::npos) << runs[2];
  EXPECT_EQ(log_.with_heading("system called with : ").at(0).text,
            "wget --post-data=\"FWUpdReset=1\" http://vexiladm:***@127.0.0.10/Forms/Firmware");

  // A group above 255 is no address: no reset, and one log line however often it is tried.
  for (std::string ip : {"127.000.000.256", "127.000.000.999"}) {
    line_.setlineip(ip);
    line_.reset_line();
    line_.reset_line();
  }
  EXPECT_EQ(wget_runs().size(), 3u);
  EXPECT_EQ(log_.count("is not a dotted IPv4 address"), 1);
  EXPECT_TRUE(log_.contains("\"127.000.000.256\" is not a dotted IPv4 address"));
}

TEST_F(Line, ResetRefusesDenialShortAndUnsafeAddresses) {
  install_fake_wget();
  std::string ip = "127.000.000.001";
  line_.setlineip(ip);
  line_.deny_wget_reset_ = true;
  line_.reset_line();

  line_.deny_wget_reset_ = false;
  std::string shell = "1;touch pwned;#";
  ASSERT_EQ(shell.size(), 15u);
  line_.setlineip(shell);
  line_.reset_line();
  line_.reset_line();
  std::string big = "256.100.100.100";
  line_.setlineip(big);
  line_.reset_line();
  std::string shorter = "10.0.0.1";
  line_.setlineip(shorter);
  line_.reset_line();

  EXPECT_TRUE(wget_runs().empty());
  struct stat st;
  EXPECT_NE(stat((dir_ + "/pwned").c_str(), &st), 0);
  EXPECT_FALSE(log_.contains("system called with"));
  EXPECT_EQ(log_.count("is not a dotted IPv4 address"), 1);  // logged once
}
