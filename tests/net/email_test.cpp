// SendEmail against aiosmtpd on 127.0.0.1 with STARTTLS and AUTH; the
// payload, the Date line and the zone text on their own.
#include "net/email.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "nettestutil.h"
#include "platform/stoprequest.h"
#include "process.h"
#include "testservers.h"
#include "testsupport.h"

namespace tolvane::test {
namespace {

// Drives SendEmail against local SMTP servers and checks the mail received, the curl result code
// and the trace on standard error. The fixture starts a server, names its CA in
// TOLVANE_MAIL_CA_FILE and fills a valid request, which a test changes before sending. The request
// refers to strings held elsewhere, so those must outlive the send. The last tests call the
// payload, zone and date functions directly, and those that change TZ put it back.
std::string Base64(const std::string& bytes) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5, 46
  // and so "TWFu". Adding to i rather than subtracting from size() avoids unsigned wraparound on
  // inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // Without the casts a byte from 0x80 up could be sign-extended, and v >> 18 would index
    // outside the table.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
  }
  // One byte left over fills two characters and needs two pad signs: "M" becomes "TQ==". When the
  // length is a multiple of three, neither branch runs.
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    // Two bytes left over give 16 bits, which take three characters and one pad sign.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
  }
  return out;
}

// The line break is part of the pattern because regex_match must cover the whole text. Seconds may
// reach 60, as in a leap second.
const std::regex kDateLine(
    "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
    "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
    "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [+-][0-9]{4}\r\n");

// Lines likely to be damaged on the way: a leading tab, an empty line, and a leading dot, which
// SMTP doubles in transit and the receiver must undo.
const char* const kVerse[10] = {"\tA title line",
                                "",
                                "first line of verse",
                                ".a line that starts with a dot",
                                "fifth",
                                "sixth",
                                "seventh",
                                "eighth",
                                "ninth",
                                "tenth and last"};

// The request points into url and the server's strings, so a test that switches to another server
// must replace the URL, user name and password together, and the CA variable where the certificate
// should verify.
class EmailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running against a server that did not start.
    ASSERT_TRUE(server.Start()) << server.Error();
    setenv("TOLVANE_MAIL_CA_FILE", server.caFile().c_str(), 1);
    url = server.Url();
    request.url = url.c_str();
    request.userName = server.user().c_str();
    request.password = server.password().c_str();
    request.toAddr = "<ops@station.test>";
    request.fromAddr = "<tolvane@station.test>";
    request.subject = "Status of the night";
  }
  // The environment belongs to the process, so a leftover value would reach later tests.
  void TearDown() override { unsetenv("TOLVANE_MAIL_CA_FILE"); }

  // Sends and returns the result; the trace goes to errors.
  int Send(std::string* errors = nullptr) {
    // Capture ends before the result is returned, so a failed send still hands back its trace and
    // the next call can capture again.
    testing::internal::CaptureStderr();
    int result = SendEmail(request);
    std::string text = testing::internal::GetCapturedStderr();
    if (errors != nullptr) *errors = text;
    return result;
  }

  SmtpServer server;
  std::string url;
  EmailRequest request;
};

TEST_F(EmailTest, ReceivedBytesFollowTheHeaderAndBodyRules) {
  struct Case {
    const char* cc;
    const char* messageId;
    int lineCount;
    int trailingEmptyLines;
  };
  // With neither optional header the mail ends in two empty lines, and each one present takes one
  // away: both give 0. An empty Cc counts as absent and leaves 2, but an empty Message-ID counts
  // as present and leaves 1.
  const Case cases[] = {
      {nullptr, nullptr, 0, 2},
      {"", nullptr, 10, 2},
      {"<cc@station.test>", nullptr, 10, 1},
      {nullptr, "<id-1@station>", 0, 1},
      {"<cc@station.test>", "Tolvane_000000012345", 10, 0},
      {nullptr, "", 1, 1},
  };
  std::size_t expectedCount = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("cc=") + (c.cc ? c.cc : "null") + " id=" +
                 (c.messageId ? c.messageId : "null") + " lines=" + std::to_string(c.lineCount));
    request.ccAddr = c.cc;
    request.messageID = c.messageId;
    request.lineCount = c.lineCount;
    // All ten lines are set in every row; lineCount alone decides how many are sent.
    for (int i = 0; i < 10; ++i) request.lines[i] = kVerse[i];
    std::string errors;
    ASSERT_EQ(Send(&errors), 0) << errors;
    std::vector<ReceivedMail> mails = server.Messages();
    // The server keeps the mails of earlier rows, so the count grows by one per row and the newest
    // is at the back.
    ASSERT_EQ(mails.size(), ++expectedCount);
    const ReceivedMail& mail = mails.back();

    const bool withCc = c.cc != nullptr && *c.cc != '\0';
    EXPECT_EQ(mail.mailFrom, "tolvane@station.test");
    std::vector<std::string> recipients = {"ops@station.test"};
    if (withCc) recipients.push_back("cc@station.test");
    EXPECT_EQ(mail.recipients, recipients);
    // The trace must show one RCPT TO per recipient, so the Cc address is in the envelope and not
    // just in the header.
    EXPECT_EQ(CountOf(errors, "> RCPT TO:"), recipients.size());

    // The date differs from run to run, so this line is matched by pattern and the rest is
    // compared byte for byte.
    std::size_t dateEnd = mail.data.find("\r\n") + 2;
    EXPECT_TRUE(std::regex_match(mail.data.substr(0, dateEnd), kDateLine)) << mail.data;
    std::string expected = "To: <ops@station.test>\r\nFrom: <tolvane@station.test>\r\n";
    if (withCc) expected += std::string("Cc: ") + c.cc + "\r\n";
    if (c.messageId != nullptr) expected += std::string("Message-ID: ") + c.messageId + "\r\n";
    expected += "Subject: Status of the night\r\n\r\n";
    for (int i = 0; i < c.lineCount; ++i) expected += std::string(kVerse[i]) + "\r\n";
    for (int i = 0; i < c.trailingEmptyLines; ++i) expected += "\r\n";
    EXPECT_EQ(mail.data.substr(dateEnd), expected);
  }
}

TEST_F(EmailTest, TraceOnStandardErrorShowsNoCredentials) {
  std::string errors;
  ASSERT_EQ(Send(&errors), 0) << errors;
  // Proves that a login took place; without it, finding no secret below would mean little.
  EXPECT_NE(errors.find("> AUTH "), std::string::npos) << errors;
  EXPECT_NE(errors.find("STARTTLS"), std::string::npos);
  const std::string& user = server.user();
  const std::string& password = server.password();
  // The password is sought as it stands and in the encoded forms that AUTH LOGIN and AUTH PLAIN
  // send, the latter with an empty and a filled authorization identity. The leading zero byte is
  // built by count because a "\0" literal would convert to an empty string.
  for (const std::string& secret :
       {password, Base64(password), Base64(std::string(1, '\0') + user + '\0' + password),
        Base64(user + '\0' + user + '\0' + password)}) {
    EXPECT_EQ(errors.find(secret), std::string::npos) << secret;
  }
}

TEST_F(EmailTest, UnverifiableCertificateIsRefused) {
  // The system's store does not know the test CA.
  unsetenv("TOLVANE_MAIL_CA_FILE");
  std::string errors;
  EXPECT_EQ(Send(&errors), 60);  // CURLE_PEER_FAILED_VERIFICATION
  EXPECT_NE(errors.find("curl_easy_perform() failed: "), std::string::npos);
  EXPECT_TRUE(server.Messages().empty());
  // The refusal comes before the login, so no credentials were sent.
  EXPECT_EQ(errors.find("> AUTH"), std::string::npos);
}

TEST_F(EmailTest, CertificateForAnotherHostIsRefused) {
  SmtpServer other;
  ASSERT_TRUE(other.Start(true, "DNS:mail.elsewhere.test")) << other.Error();
  // The other server's own CA is named, so the issuer is accepted and the host name is what fails.
  setenv("TOLVANE_MAIL_CA_FILE", other.caFile().c_str(), 1);
  std::string otherUrl = other.Url();
  request.url = otherUrl.c_str();
  request.userName = other.user().c_str();
  request.password = other.password().c_str();
  std::string errors;
  EXPECT_EQ(Send(&errors), 60) << errors;  // the name does not match 127.0.0.1
  EXPECT_TRUE(other.Messages().empty());
  EXPECT_EQ(errors.find("> AUTH"), std::string::npos);
}

TEST_F(EmailTest, ServerWithoutStartTlsIsRefused) {
  SmtpServer plain;
  // With false the server offers no STARTTLS. The send must then fail rather than carry on in
  // plain text.
  ASSERT_TRUE(plain.Start(false)) << plain.Error();
  std::string plainUrl = plain.Url();
  request.url = plainUrl.c_str();
  request.userName = plain.user().c_str();
  request.password = plain.password().c_str();
  std::string errors;
  EXPECT_EQ(Send(&errors), 64);  // CURLE_USE_SSL_FAILED
  EXPECT_TRUE(plain.Messages().empty());
  EXPECT_EQ(errors.find("> AUTH"), std::string::npos) << errors;
}

// A server that offers only implicit TLS (port 465's way): an smtps URL
// reaches it, with the same checks of its certificate.
TEST_F(EmailTest, ImplicitTlsCarriesTheMailWithTheSameChecks) {
  SmtpServer implicit;
  SmtpServer::Options options;
  options.tls = SmtpTls::Implicit;
  ASSERT_TRUE(implicit.Start(options)) << implicit.Error();
  std::string implicitUrl = implicit.Url();
  // Makes sure the test really takes the implicit TLS route.
  ASSERT_TRUE(implicitUrl.starts_with("smtps://"));
  request.url = implicitUrl.c_str();
  request.userName = implicit.user().c_str();
  request.password = implicit.password().c_str();
  setenv("TOLVANE_MAIL_CA_FILE", implicit.caFile().c_str(), 1);
  std::string errors;
  ASSERT_EQ(Send(&errors), 0) << errors;
  ASSERT_EQ(implicit.Messages().size(), 1u);
  EXPECT_NE(implicit.Messages()[0].data.find("Subject: Status of the night"), std::string::npos);
  // TLS starts with the connection, so there is no upgrade command to trace.
  EXPECT_EQ(errors.find("STARTTLS"), std::string::npos) << errors;

  // The certificate is checked as over STARTTLS: another CA is refused.
  setenv("TOLVANE_MAIL_CA_FILE", server.caFile().c_str(), 1);
  EXPECT_EQ(Send(&errors), 60) << errors;
  EXPECT_EQ(errors.find("> AUTH"), std::string::npos) << errors;
  // Still the one mail from the first send.
  EXPECT_EQ(implicit.Messages().size(), 1u);
}

// A server that stops answering, at any step of the dialogue, fails the
// mail with 28 after the stall limit, and the line says where.
TEST_F(EmailTest, AStalledServerFailsTheMailWith28) {
  // The 2 here is the "2 s" in the expected lines, so both must change together.
  ScopedEnvironment stall("TOLVANE_TRANSFER_STALL_SECONDS", "2");
  struct Case {
    const char* stallOn;
    const char* line;
  } cases[] = {
      {"EHLO", "Mail stalled: no byte moved for 2 s waiting for the reply to EHLO"},
      {"MAIL", "Mail stalled: no byte moved for 2 s waiting for the reply to MAIL"},
      {"DATA", "Mail stalled: no byte moved for 2 s waiting for the reply to DATA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stallOn);
    SmtpServer stalling;
    SmtpServer::Options options;
    options.stallOn = c.stallOn;
    ASSERT_TRUE(stalling.Start(options)) << stalling.Error();
    setenv("TOLVANE_MAIL_CA_FILE", stalling.caFile().c_str(), 1);
    std::string stallingUrl = stalling.Url();
    request.url = stallingUrl.c_str();
    request.userName = stalling.user().c_str();
    request.password = stalling.password().c_str();
    int result = -1;
    std::string line, errors;
    // The bound turns a mail that never gives up into a failed test instead of a hung run. The
    // lambda fills result, line and errors by reference, and they are read after it ends.
    ASSERT_TRUE(EndsWithin(
        30000,
        [&] {
          testing::internal::CaptureStderr();
          // Capture is repeated here because Send does not pass the second argument, which
          // receives the stall line.
          result = SendEmail(request, &line);
          errors = testing::internal::GetCapturedStderr();
        },
        [] {}));
    EXPECT_EQ(result, 28);
    EXPECT_EQ(line, c.line);
    // The same line must also reach standard error, behind the program's prefix.
    EXPECT_NE(errors.find("Tolvane: " + line), std::string::npos) << errors;
  }
}

// A stop asked for while the server keeps the mail waiting ends it at once
// with 42 (a stop lasts for the process: the mail goes in a child).
TEST_F(EmailTest, AStopEndsAWaitingMailAtOnce) {
  SmtpServer stalling;
  SmtpServer::Options options;
  options.stallOn = "DATA";
  ASSERT_TRUE(stalling.Start(options)) << stalling.Error();
  setenv("TOLVANE_MAIL_CA_FILE", stalling.caFile().c_str(), 1);
  std::string stallingUrl = stalling.Url();
  request.url = stallingUrl.c_str();
  request.userName = stalling.user().c_str();
  request.password = stalling.password().c_str();
  ChildProcess child([&](const ChildProcess::Ready&) {
    std::chrono::steady_clock::time_point asked{};
    std::thread stopper([&] {
      // Gives the dialogue time to reach DATA, where the server goes silent, so that the stop
      // meets a waiting transfer.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      // Taken just before the request, so the delay covers the whole reaction to it.
      asked = std::chrono::steady_clock::now();
      RequestStop();
    });
    int result = SendEmail(request);
    double late = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    // Destroying a thread that is still joinable would terminate the process.
    stopper.join();
    std::fprintf(stderr, "mail stopped with %d after %.3f s\n", result, late);
    // The verdict leaves the child as its exit code: 0 needs both the result 42 and an end less
    // than 1.5 s after the stop. The line printed above shows which part failed.
    return result == 42 && late < 1.5 ? 0 : 1;
  });
  EXPECT_EQ(child.Wait(30000), 0);
}

TEST_F(EmailTest, WrongPasswordIsRefused) {
  // A named string, because the request keeps pointing at its characters during the send.
  std::string wrong = server.password() + "x";
  request.password = wrong.c_str();
  EXPECT_EQ(Send(), 67);  // CURLE_LOGIN_DENIED
  EXPECT_TRUE(server.Messages().empty());
}

TEST_F(EmailTest, BadFieldsAreRefusedBeforeAnythingIsSent) {
  const std::string subject89(89, 's');  // "Subject: " + 89 + LF = 99
  const std::string subject90(90, 's');
  // A body line has no prefix: 98 characters and the line feed make 99 and fit, while 99 make 100
  // and are refused.
  const std::string body98(98, 'b');
  const std::string body99(99, 'b');
  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain function pointer. The untyped value carries a
    // text in most rows and the address of an int in the two count rows.
    void (*change)(EmailRequest&, const void*);
    const void* value;
    int expected;
    const char* refusal;  // the line on standard error
  };
  auto setSubject = [](EmailRequest& r, const void* v) { r.subject = static_cast<const char*>(v); };
  auto setTo = [](EmailRequest& r, const void* v) { r.toAddr = static_cast<const char*>(v); };
  auto setFrom = [](EmailRequest& r, const void* v) { r.fromAddr = static_cast<const char*>(v); };
  auto setCc = [](EmailRequest& r, const void* v) { r.ccAddr = static_cast<const char*>(v); };
  auto setId = [](EmailRequest& r, const void* v) { r.messageID = static_cast<const char*>(v); };
  auto setLine = [](EmailRequest& r, const void* v) {
    r.lineCount = 1;
    r.lines[0] = static_cast<const char*>(v);
  };
  auto setCount = [](EmailRequest& r, const void* v) {
    r.lineCount = *static_cast<const int*>(v);
    // Every line gets a text, so the count is the one thing wrong with the request.
    for (auto& line : r.lines) line = "x";
  };
  static const int eleven = 11;
  static const int minusOne = -1;
  // A line refused for its length or a line break says so on standard
  // error, naming the field: the log only points there.
  const Case cases[] = {
      {"LF in subject", setSubject, "Hi\nBcc: everyone@x", 43,
       "Tolvane: mail not sent: the Subject holds a line break\n"},
      {"CR in subject", setSubject, "Hi\rthere", 43,
       "Tolvane: mail not sent: the Subject holds a line break\n"},
      {"LF in recipient", setTo, "<a@b>\nX: y", 43,
       "Tolvane: mail not sent: the To address holds a line break\n"},
      {"CR in sender", setFrom, "<a@b>\r", 43,
       "Tolvane: mail not sent: the From address holds a line break\n"},
      {"LF in Cc", setCc, "<c@d>\n", 43,
       "Tolvane: mail not sent: the Cc address holds a line break\n"},
      {"LF in Message-ID", setId, "<id>\nX: y", 43,
       "Tolvane: mail not sent: the Message-ID holds a line break\n"},
      {"subject too long", setSubject, subject90.c_str(), 43,
       "Tolvane: mail not sent: the Subject line is 100 characters with its line feed, more "
       "than 99\n"},
      {"body line too long", setLine, body99.c_str(), 43,
       "Tolvane: mail not sent: body line 1 is 100 characters with its line feed, more than "
       "99\n"},
      {"eleven lines", setCount, &eleven, 43, ""},
      {"negative lines", setCount, &minusOne, 43, ""},
      {"null subject", setSubject, nullptr, 43, ""},
      {"null body line", setLine, nullptr, 43, ""},
  };
  for (const Case& c : cases) {
    // A fresh copy per row keeps one bad field from spilling into the next.
    EmailRequest changed = request;
    c.change(changed, c.value);
    testing::internal::CaptureStderr();
    int result = SendEmail(changed);
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.expected) << c.what;
    EXPECT_EQ(errors.find("Connected to"), std::string::npos) << c.what;
    if (*c.refusal != '\0') {
      // Full equality also shows that no trace was written besides the refusal.
      EXPECT_EQ(errors, c.refusal) << c.what;
    }
  }
  EXPECT_TRUE(server.Messages().empty());

  // The longest lines that fit are sent.
  request.subject = subject89.c_str();
  request.lineCount = 1;
  request.lines[0] = body98.c_str();
  ASSERT_EQ(Send(), 0);
  ASSERT_EQ(server.Messages().size(), 1u);
  // The line breaks on both sides show that the longest line arrived whole, neither split nor cut.
  EXPECT_NE(server.Messages()[0].data.find("\r\n" + body98 + "\r\n"), std::string::npos);
}

TEST(EmailPayload, SuppliesLinesInPiecesWhenRoomIsShort) {
  // The empty string ends the payload, whereas "\n" is an empty line of the mail.
  std::vector<std::string> payload = {"Subject: x\n", "body\n", "\n", ""};
  upload_ctx cursor;
  cursor.payload = &payload;
  std::string wire;
  // Three bytes hold none of the first two lines whole, so the cursor has to remember its place
  // within a line. "body\n" leaves as six bytes, with the line feed widened to CR LF, and needs at
  // least two calls.
  char buffer[3];
  std::size_t got;
  while ((got = SupplyPayloadLine(buffer, 1, sizeof buffer, &cursor)) > 0) wire.append(buffer, got);
  EXPECT_EQ(wire, "Subject: x\r\nbody\r\n\r\n");
  // No room means zero bytes, whichever of the two factors is zero.
  EXPECT_EQ(SupplyPayloadLine(buffer, 0, 3, &cursor), 0u);
  EXPECT_EQ(SupplyPayloadLine(buffer, 1, 0, &cursor), 0u);
}

TEST(EmailPayload, SlotCountAndEmptyLines) {
  EmailRequest request;
  request.toAddr = "t";
  request.fromAddr = "f";
  request.subject = "s";
  std::vector<std::string> payload;
  ASSERT_EQ(BuildEmailPayload(request, "Date: X", payload), 0);
  // Without Cc and Message-ID there are four headers, the separating empty line, two empty lines
  // at the end and the empty string that stops the supply.
  EXPECT_EQ(payload, (std::vector<std::string>{"Date: X\n", "To: t\n", "From: f\n", "Subject: s\n",
                                               "\n", "\n", "\n", ""}));
}

TEST(ZoneOffset, TextForOffsets) {
  struct Case {
    int minutes;
    const char* text;
  };
  // Minutes count east of UTC as positive. For -45 the hours are 0, so the sign has to come from
  // the whole offset and not from the hour part.
  const Case cases[] = {{-300, "-0500"}, {330, "+0530"}, {0, "+0000"},
                        {-570, "-0930"}, {780, "+1300"}, {-45, "-0045"}};
  for (const Case& c : cases) {
    // Sign, four digits and the terminating zero take exactly six characters.
    char text[6];
    FormatZoneOffset(c.minutes, text);
    EXPECT_STREQ(text, c.text) << c.minutes;
  }
}

TEST(ZoneOffset, ComputedFromTheSystemZone) {
  const char* saved = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer; the pointer itself still
  // tells an unset TZ from an empty one.
  std::string savedText = saved != nullptr ? saved : "";
  struct Case {
    const char* tz;
    const char* text;
  };
  // POSIX zone texts count west as positive, the reverse of the mail form: EST5 gives -0500 and
  // IST-5:30 gives +0530.
  for (const Case& c : {Case{"EST5", "-0500"}, Case{"IST-5:30", "+0530"}, Case{"UTC0", "+0000"}}) {
    setenv("TZ", c.tz, 1);
    // Makes the C library read the changed variable before the offset is computed.
    tzset();
    ComputeZoneOffsetText();
    EXPECT_STREQ(ZoneOffsetText, c.text) << c.tz;
  }
  if (saved != nullptr)
    setenv("TZ", savedText.c_str(), 1);
  else
    unsetenv("TZ");
  // Restoring the variable is not enough; the library's own zone data must follow it.
  tzset();
}

TEST(EmailDate, LineForm) {
  const char* saved = std::getenv("TZ");
  std::string savedText = saved != nullptr ? saved : "";
  setenv("TZ", "EST5", 1);
  tzset();
  // 2013-03-05 19:07:09 UTC is 14:07:09 five hours west.
  std::tm utc{};
  // Years count from 1900 and months from 0, so 113 and 2 mean March 2013.
  utc.tm_year = 113;
  utc.tm_mon = 2;
  utc.tm_mday = 5;
  utc.tm_hour = 19;
  utc.tm_min = 7;
  utc.tm_sec = 9;
  // timegm reads the fields as UTC, whereas mktime would apply the EST5 set above and shift the
  // result by five hours.
  std::time_t when = timegm(&utc);
  // The function is given just the time value and the zone text, so the weekday has to be derived.
  // The one-digit day and minute are padded to two digits.
  EXPECT_EQ(EmailDateLine(when, "-0500"), "Date: Tue, 05 Mar 2013 14:07:09 -0500");
  if (saved != nullptr)
    setenv("TZ", savedText.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace tolvane::test
