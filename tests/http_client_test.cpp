// The real libcurl client against a loopback server started by the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "core/errors.h"
#include "core/settings.h"
#include "support/leaping_clock.h"
#include "server/http_client.h"
#include "loopback_server.h"

namespace {

// The query is compared byte for byte, so the client must send "%20" as it was given: neither
// decoded to a space nor escaped again to "%2520".
TEST(HttpClient, PlainHttp10GetWithHostHeader) {
    LoopbackServer server([](const std::string&) { return LoopbackServer::Reply(200, "--OK--\n"); });
    CurlHttpClient http;
    EXPECT_EQ(http.Get(server.Url("/tarvenikplus/zapiszterm.php?karta=a%20b&typ=1")), "--OK--\n");
    // ASSERT, not EXPECT: the next line indexes the first request, which must not be reached when
    // there is none.
    ASSERT_EQ(server.Requests().size(), 1u);
    const std::string request = server.Requests()[0];
    EXPECT_EQ(request.substr(0, request.find("\r\n")), "GET /tarvenikplus/zapiszterm.php?karta=a%20b&typ=1 HTTP/1.0");
    // The leading line break ties the match to the start of a header line, so "Host:" inside
    // another header's value cannot satisfy it. The port belongs in the value because it is not
    // the default one.
    EXPECT_NE(request.find("\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"), std::string::npos);
    // The blank line ends the request's head, so a request that ends with it carried nothing after
    // it.
    EXPECT_EQ(request.substr(request.size() - 4), "\r\n\r\n") << "no body";
}

TEST(HttpClient, BodyKeptWhateverTheStatus) {
    LoopbackServer server([](const std::string&) { return LoopbackServer::Reply(500, "Fond: 1\nbroken"); });
    CurlHttpClient http;
    EXPECT_EQ(http.Get(server.Url("/x")), "Fond: 1\nbroken");
}

// The server's Retry-After, in seconds or as a date; none is 0.
TEST(HttpClient, RetryAfterInSecondsOrAsADate) {
    char date[64];
    // Ninety seconds ahead of this machine's clock. The row for the date accepts 80 to 90, since
    // up to ten seconds may pass between this reading and the client's own.
    const std::time_t later = std::time(nullptr) + 90;
    std::tm utc {};
    ::gmtime_r(&later, &utc);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    struct Case {
        std::string Header;
        // Both ends are inclusive; the rows with an exact answer give the same number twice.
        int64_t Least, Most;
    } cases[] = {{"Retry-After: 120\r\n", 120, 120}, {"Retry-After: " + std::string(date) + "\r\n", 80, 90}, {"", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Header);
        LoopbackServer server([&](const std::string&) {
            // No Date header is sent here, so the row with a date is read against this machine's
            // clock, the one it was built from.
            return "HTTP/1.0 503 Service Unavailable\r\n" + c.Header + "Content-Length: 5\r\n\r\nbusy\n";
        });
        CurlHttpClient http;
        const std::unique_ptr<HttpTransfer> t = http.Start(server.Url("/x"));
        // Advance returns true once the transfer is over. At most 500 steps of 20 ms, about 10 s,
        // so a transfer that hangs fails the checks below instead of blocking the run.
        for (int i = 0; i < 500 && !t->Advance(20); ++i) {}
        EXPECT_EQ(t->Status(), 503);
        EXPECT_GE(t->RetryAfterSeconds(), c.Least);
        EXPECT_LE(t->RetryAfterSeconds(), c.Most);
    }
}

// Goes through UTC, so the machine's time zone plays no part: 1715073010 gives "Tue, 07 May 2024
// 09:10:10 GMT". That is 29 characters, well within the buffer.
std::string HttpDate(std::time_t t) {
    char text[64];
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

// A Retry-After date is the server's: read against its reply's Date, not
// the terminal's clock, which may be off by an hour either way.
TEST(RetryAfter, ADateIsReadAgainstTheReplysDate) {
    // Handed to the function as the terminal's clock, so no real time enters and each row can be
    // compared exactly.
    const std::time_t now = 1715073010;  // 2024-05-07 09:10:10 UTC
    struct Case {
        const char* What;
        std::string RetryAfter, Date;
        int64_t Seconds;
    } cases[] = {
        {"seconds", "120", HttpDate(now), 120},
        {"seconds, no Date", "30", "", 30},
        {"a date, the server an hour ahead", HttpDate(now + 3600 + 30), HttpDate(now + 3600), 30},
        {"a date, the server an hour behind", HttpDate(now - 3600 + 30), HttpDate(now - 3600), 30},
        {"a date, no Date: the terminal's clock", HttpDate(now + 45), "", 45},
        {"a date gone by", HttpDate(now - 10), HttpDate(now), 0},
        {"a Date that is garbage: the terminal's clock", HttpDate(now + 45), "soon", 45},
        {"garbage", "soon", HttpDate(now), 0},
        {"a negative number", "-5", HttpDate(now), 0},
        {"empty", "", HttpDate(now), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // For the server an hour ahead, Retry-After is now + 3630 and Date is now + 3600, which
        // leaves 30; against the terminal's clock it would be 3630. For the one an hour behind,
        // the terminal's clock would give -3570. Results below zero, such as the date 10 s gone
        // by, come out as 0.
        EXPECT_EQ(RetryAfterOfHeaders(c.RetryAfter, c.Date, now), c.Seconds);
    }
}

// The same through libcurl and a real reply, whose server's clock is an
// hour off this machine's.
TEST(HttpClient, ARetryAfterDateFromAServerWhoseClockIsOff) {
    // Both directions matter: read against this machine's clock, a server ahead would give a wait
    // of about an hour, and one behind would give no wait at all.
    for (const int skew : {-3600, 3600}) {
        SCOPED_TRACE(skew);
        LoopbackServer server([&](const std::string&) {
            // Read once for each reply and used for both headers, so they lie exactly 30 s apart
            // even if a second turns over meanwhile. The exact comparison below rests on this.
            const std::time_t there = std::time(nullptr) + skew;
            // The lower-case "date" is deliberate input: header names are case-insensitive in
            // HTTP, and the client has to find it in this form too.
            return "HTTP/1.1 503 Service Unavailable\r\ndate: " + HttpDate(there) + "\r\nRetry-After: " +
                   HttpDate(there + 30) + "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nbusy\n";
        });
        CurlHttpClient http;
        const std::unique_ptr<HttpTransfer> t = http.Start(server.Url("/x"));
        for (int i = 0; i < 500 && !t->Advance(20); ++i) {}
        EXPECT_EQ(t->Status(), 503);
        EXPECT_EQ(t->RetryAfterSeconds(), 30);
    }
}

TEST(HttpClient, RedirectsAreNotFollowed) {
    LoopbackServer server([](const std::string&) {
        // The Location is relative, so a client that followed it would come back to this same
        // server and show up as a second request.
        return std::string("HTTP/1.0 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 5\r\n\r\nmoved");
    });
    CurlHttpClient http;
    EXPECT_EQ(http.Get(server.Url("/x")), "moved");
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpClient, NothingWhenTheServerCannotBeReachedOrSaysNothing) {
    CurlHttpClient http;
    EXPECT_EQ(http.Get(LoopbackServer::RefusingUrl("/x")), "");

    LoopbackServer closing([](const std::string&) { return std::nullopt; });
    EXPECT_EQ(http.Get(closing.Url("/x")), "");
    // Bytes do arrive here, but without an HTTP status line they are no reply, so none of them may
    // come back as a body.
    LoopbackServer garbage([](const std::string&) { return std::string("no http at all\r\n\r\n"); });
    EXPECT_EQ(http.Get(garbage.Url("/x")), "");
    EXPECT_EQ(http.Get("ftp://127.0.0.1/x"), "") << "only http and https";
}

// A transfer that ends in an error after part of the body came: the part is
// the reply, as a confirmation that came before the connection broke.
TEST(HttpClient, WhatArrivedIsTheReply) {
    CurlHttpClient http;
    LoopbackServer cut([](const std::string&) {
        // The head declares 100 bytes and 16 follow before the end. libcurl counts that as a
        // failed transfer, yet those 16 bytes must be returned.
        return std::string("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n--OK--\nonly part");
    });
    EXPECT_EQ(http.Get(cut.Url("/x")), "--OK--\nonly part") << "closed before the declared length";
    LoopbackServer chunk([](const std::string&) {
        // The first chunk is whole: size 7 is exactly "--OK--" and its newline. The next size,
        // "zz", is not hexadecimal, so decoding fails there and "broken" never becomes part of the
        // body. The status line says HTTP/1.1 because chunked coding does not exist in 1.0.
        return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n--OK--\n\r\nzz\r\nbroken");
    });
    EXPECT_EQ(http.Get(chunk.Url("/x")), "--OK--\n") << "a broken chunk";
}

TEST(HttpClient, ProxyVariablesAreIgnored) {
    LoopbackServer server([](const std::string&) { return LoopbackServer::Reply(200, "direct"); });
    const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
    // Set before the client is built, so they would be seen whether it read them on construction
    // or at the transfer. A client that obeyed them would connect to port 9 and not reach the
    // test's server.
    for (const char* n : names) ::setenv(n, "http://127.0.0.1:9/", 1);
    CurlHttpClient http;
    const std::string body = http.Get(server.Url("/x"));
    // The environment is shared by the whole process, so it is cleared before the checks, where a
    // failing ASSERT would leave the test early.
    for (const char* n : names) ::unsetenv(n);
    EXPECT_EQ(body, "direct");
    ASSERT_EQ(server.Requests().size(), 1u);
    // A request meant for a proxy would carry the full URL after "GET ", so a path right there
    // shows a direct one.
    EXPECT_EQ(server.Requests()[0].substr(0, 7), "GET /x ") << "an origin request, not a proxy one";
}

TEST(HttpClient, RepliesAreKeptUpToTheBound) {
    CurlHttpClient http;
    // Exactly at the bound, where an off-by-one would already lose the last byte.
    const std::string whole(MaxReplyBytes, 'x');
    LoopbackServer exact([&](const std::string&) { return LoopbackServer::Reply(200, whole); });
    EXPECT_EQ(http.Get(exact.Url("/x")), whole);
    // Over the bound the reply is cut, not dropped: its first MaxReplyBytes bytes stay, so a
    // confirmation at the front survives however much follows it.
    const std::string big = "--OK--\n" + std::string(3 * MaxReplyBytes, 'y');
    LoopbackServer server([&](const std::string&) { return LoopbackServer::Reply(200, big); });
    EXPECT_EQ(http.Get(server.Url("/x")), big.substr(0, MaxReplyBytes));
}

}  // namespace

namespace {

// A peer that resets the connection while the request is still being sent:
// a failed send, never a SIGPIPE (this test process does not ignore it).
TEST(HttpClient, AResetWhileSendingIsAnEmptyReply) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // The port was left at 0, so the kernel chose one at bind; this call reads it back into the
    // address for the URL below.
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread peer([listener] {
        int c = ::accept(listener, nullptr, nullptr);
        // Takes at most 1024 bytes of a request of more than 4 MiB, so the client still has data
        // to send when the connection goes.
        char some[1024];
        ssize_t ignored = ::read(c, some, sizeof some);
        (void)ignored;
        // Lingering switched on with a time of zero makes close drop the connection with a reset
        // instead of an orderly end.
        linger reset{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(c);
    });
    CurlHttpClient http;
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x?karta=" + std::string(4 << 20, 'a');
    // EXPECT, because the test must go on to the join: destroying a thread that is still joinable
    // terminates the process.
    EXPECT_EQ(http.Get(url), "");
    peer.join();
    ::close(listener);
}

}  // namespace

namespace {

// A listener that completes TCP handshakes in the kernel and never reads,
// accepts or answers.
struct SilentListener {
    SilentListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A gtest ASSERT returns from the function and cannot be used in a constructor, so a
        // failed setup aborts.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) std::abort();
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd); }
    // Owned by this object and closed in the destructor, so it must not be copied.
    int fd;
    // In host byte order, ready to be written into a URL.
    int port;
};

double SecondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Every wait has its bound: a TLS handshake that never completes counts as
// connecting, and a server that never answers as a wait for reply data.
TEST(HttpClient, StalledPeersEndWithinTheBounds) {
    SilentListener silent;
    // One second each for connecting and for waiting on data. The checks allow ten, which leaves
    // room for a slow machine and still tells a bounded wait from an endless one.
    CurlHttpClient http(HttpLimits{1, 1});
    auto t = std::chrono::steady_clock::now();
    // The TCP connection itself succeeds, so what stalls is the TLS handshake, whose first message
    // gets no answer.
    EXPECT_EQ(http.Get("https://127.0.0.1:" + std::to_string(silent.port) + "/x"), "");
    EXPECT_LT(SecondsSince(t), 10) << "the handshake is bounded by the connect limit";
    t = std::chrono::steady_clock::now();
    EXPECT_EQ(http.Get("http://127.0.0.1:" + std::to_string(silent.port) + "/x"), "");
    EXPECT_LT(SecondsSince(t), 10) << "the wait for a reply is bounded";
}

// A transfer under way is moved on in small steps: no step waits longer
// than it is given.
// A server that keeps sending a byte now and then never trips the no-data
// limit; the bound on the whole transfer ends it all the same, and what came
// is the reply.
TEST(HttpClient, ATricklingServerEndsAtTheWholeTransferBound) {
    SilentListener trickle;
    // Atomic because the test's thread sets it while the peer's thread reads it.
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        int c = ::accept(trickle.fd, nullptr, nullptr);
        char some[4096];
        ssize_t ignored = ::read(c, some, sizeof some);
        // Declares 100000 bytes while the loop below sends at most 200, so the body can never be
        // complete by its length.
        const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n";
        ignored = ::write(c, head.data(), head.size());
        // Left alone, the loop lasts about 20 s: 200 bytes, 100 ms apart. That is well past the 8
        // s checked below, so an early end must come from the client.
        for (int i = 0; i < 200 && !stop; ++i) {
            ignored = ::write(c, "#", 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        (void)ignored;
        ::close(c);
    });
    // The third number bounds the whole transfer, 2 s here. It is shorter than the 5 s without
    // data, which a byte every 100 ms would not reach anyway.
    CurlHttpClient http(HttpLimits{5, 5, 2});
    const auto t = std::chrono::steady_clock::now();
    const std::string body = http.Get("http://127.0.0.1:" + std::to_string(trickle.port) + "/x");
    EXPECT_LT(SecondsSince(t), 8) << "ended by the whole-transfer bound, not by the peer";
    // About 20 bytes fit into the 2 s. How many arrive depends on timing, so the test asks only
    // for more than 5 and then that each is a "#".
    EXPECT_GT(body.size(), 5u);
    EXPECT_EQ(body, std::string(body.size(), '#'));
    // Must come before the join, which would otherwise wait for the peer's loop to run out.
    stop = true;
    peer.join();
}

TEST(HttpClient, ATransferRunsBesideTheCaller) {
    SilentListener silent;
    CurlHttpClient http;
    std::unique_ptr<HttpTransfer> transfer = http.Start("http://127.0.0.1:" + std::to_string(silent.port) + "/x");
    const auto t = std::chrono::steady_clock::now();
    // Each step returns false because the transfer is still open. Twenty steps of 10 ms make about
    // 0.2 s, so the 5 s below would be passed only if steps waited far longer than told.
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(transfer->Advance(10));
    EXPECT_LT(SecondsSince(t), 5);
    // The body may be asked for while the transfer is still running; it is empty as nothing has
    // come.
    EXPECT_EQ(transfer->Body(), "");
}

// A clock whose every reading is a second later than the last: a step's
// time is what the Clock seam says, not what the client reads of its own.

TEST(HttpClient, AStepIsTimedOnTheClockSeam) {
    SilentListener silent;
    LeapingClock clock(1000);
    CurlHttpClient http(clock);
    std::unique_ptr<HttpTransfer> transfer = http.Start("http://127.0.0.1:" + std::to_string(silent.port) + "/x");
    const auto t = std::chrono::steady_clock::now();
    // A step of 20 s uses itself up after about twenty readings of this clock, in far less real
    // time. It returns false: the step's time ran out, not the transfer.
    EXPECT_FALSE(transfer->Advance(20000));
    EXPECT_LT(SecondsSince(t), 10) << "the step ran on a clock of its own";
    // Shows that the client did read this clock; without it, a step that returned early for
    // another reason would pass.
    EXPECT_GT(clock.lead, 0);
}

}  // namespace

namespace {

// An address libcurl refuses fails with libcurl's reason, never with none.
TEST(HttpClient, AnAddressLibcurlRefusesHasItsReason) {
    CurlHttpClient http;
    // A space in the host, an IPv6 bracket left open and a control byte in the path. The
    // hexadecimal escape stops at "01", since the "x" after it is no hexadecimal digit.
    for (const char* url : {"http://local host/x", "http://[::1/x", "http://127.0.0.1/\x01x"}) {
        SCOPED_TRACE(url);
        // Start hands back a transfer even for such an address; the refusal is read from its
        // Status and Failure once Advance says it is over.
        auto transfer = http.Start(url);
        for (int i = 0; i < 100 && !transfer->Advance(100); ++i) {
        }
        // Zero stands for no HTTP status at all, as no reply was received.
        EXPECT_EQ(transfer->Status(), 0);
        EXPECT_NE(transfer->Failure(), "") << "a reason, not \"no reply\"";
        EXPECT_EQ(transfer->Failure(), transfer->Failure()) << "the same when asked again";
    }
}

// Server addresses that can never work, and those libcurl refuses, are
// refused at start by one check, naming the file and the line; the others
// pass.
TEST(ServerAddress, OnesThatCanNeverWorkAreRefusedAtStart) {
    const std::string line4 = "terminal.cfg, line 4: the server address ";
    const struct {
        // An error that ends in ": " is only the start of the message, up to where libcurl's own
        // words begin; any other text must match in full.
        std::string url, host, error;  // error: "" when it passes; libcurl's reason is not compared
    } cases[] = {
        {"", "", line4 + "\"\" is empty: it is the address of the directory that holds zapiszterm.php, ending in \"/\""},
        {"htp://localhost/tarvenikplus/", "", line4 + "\"htp://localhost/tarvenikplus/\" has the scheme \"htp\": only http and https work"},
        {"ftp://localhost/", "", line4 + "\"ftp://localhost/\" has the scheme \"ftp\": only http and https work"},
        {"file:///var/www/", "", line4 + "\"file:///var/www/\" has the scheme \"file\": only http and https work"},
        {"gopher://localhost/", "", line4 + "\"gopher://localhost/\" has the scheme \"gopher\": only http and https work"},
        {"http://localhost/tarvenikplus/#x/", "",
         line4 + "\"http://localhost/tarvenikplus/#x/\" holds \"#\": the event's data follows the address; write the "
                 "directory's address only, ending in \"/\""},
        {"http://localhost/tarvenikplus/?a=1/", "",
         line4 + "\"http://localhost/tarvenikplus/?a=1/\" holds \"?\": the event's data follows the address; write the "
                 "directory's address only, ending in \"/\""},
        {"http://127.0.0.1", "", line4 + "\"http://127.0.0.1\" does not end in \"/\": zapiszterm.php is appended to it"},
        {"http://localhost", "", line4 + "\"http://localhost\" does not end in \"/\": zapiszterm.php is appended to it"},
        {"http://localhost:8080", "", line4 + "\"http://localhost:8080\" does not end in \"/\": zapiszterm.php is appended to it"},
        {"http://localhost/tarvenikplus", "",
         line4 + "\"http://localhost/tarvenikplus\" does not end in \"/\": zapiszterm.php is appended to it"},
        {"localhost/tarvenikplus", "", line4 + "\"localhost/tarvenikplus\" does not end in \"/\": zapiszterm.php is appended to it"},
        {"http:///", "", line4 + "\"http:///\" names no host: write it after \"http://\""},
        {"https://", "", line4 + "\"https://\" names no host: write it after \"https://\""},
        {"http://:8080/t/", "", line4 + "\"http://:8080/t/\" names no host: write it after \"http://\""},
        {"http://user@/t/", "", line4 + "\"http://user@/t/\" names no host: write it after \"http://\""},
        {"http://local host/t/", "localhost", "terminal.cfg, line 4: libcurl refuses the server address \"http://local host/t/\": "},
        {"http://[::1/t/", "localhost", "terminal.cfg, line 4: libcurl refuses the server address \"http://[::1/t/\": "},
        {"http://localhost/t/", "a b", "terminal.cfg, line 6: libcurl refuses the address with HTTPhost \"a b\": "},
        {"http://localhost/t/", "a\x1b[2J", "terminal.cfg, line 6: libcurl refuses the address with HTTPhost \"a\\x1B[2J\": "},
        {"http://localhost/tarvenikplus/", "localhost", ""},
        {"HTTPS://127.0.0.1/", "", ""},
        {"http://127.0.0.1:8080/t/", "server.example", ""},
        {"http://[::1]:8080/t/", "", ""},
        {"http://user:pw@localhost/t/", "", ""},
        {"localhost/tarvenikplus/", "", ""},
    };
    // The passing rows mark the limits of the check: the scheme may be in capitals or left out,
    // and a port, a bracketed IPv6 host or user details are accepted. User details or a port
    // without a host are not. A control byte in HTTPhost appears in the message as the text
    // "\x1B", not as the raw byte.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " " + c.host);
        Settings settings;
        settings.ServerUrl = c.url;
        settings.HttpHost = c.host;
        if (c.error.empty()) {
            EXPECT_NO_THROW(CheckServerAddress(settings));
            continue;
        }
        try {
            CheckServerAddress(settings);
            // Reached only when the check did not throw, which for a row with an error is the
            // failure.
            ADD_FAILURE() << "taken";
        } catch (const ConfigurationError& e) {
            const std::string what = e.what();
            // A form's refusal is compared whole; libcurl's reason follows its prefix.
            if (c.error.ends_with(": ")) EXPECT_EQ(what.substr(0, c.error.size()), c.error);
            else EXPECT_EQ(what, c.error);
            // The exception also carries the exit status, which must be the configuration one for
            // every refused row, whichever setting was at fault.
            EXPECT_EQ(e.ExitStatus(), ConfigurationExit);
        }
    }
}

}  // namespace
