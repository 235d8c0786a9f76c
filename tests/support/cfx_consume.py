#!/usr/bin/python3
"""Reads the messages that reached the test broker's queue (scripts/mq-scratch), or sends one.

Each message read is accepted and its body printed as one line on stdout: the JSON text the
tool sent, as an AMQP string or in a data section. The broker's address, login and the
queue's and exchange's addresses come from the options or from the environment that
mq-scratch's DIR/env sets (CORVEL_TEST_MQ, CORVEL_TEST_MQ_USER, CORVEL_TEST_MQ_PASSWORD,
CORVEL_TEST_MQ_QUEUE, CORVEL_TEST_MQ_TARGET).

    cfx_consume.py [--count N] [--timeout S] [--idle S]   read (N messages; else until idle)
    cfx_consume.py --send TEXT [--data]                    publish TEXT, durable, to the target
                                                           (as an AMQP string; in a data section)

Exit status: 0 done; 1 fewer than N messages within the timeout, or a sent message not
accepted; 2 the connection or the link failed (refused, login, certificate).
"""
import argparse
import json
import os
import sys

from proton import Message, SSLDomain
from proton.handlers import MessagingHandler, Release
from proton.reactor import Container


def body_text(message):
    body = message.body
    if isinstance(body, (bytes, memoryview)):
        body = bytes(body).decode("utf-8")
    if not isinstance(body, str):
        raise ValueError(f"a message body that is neither text nor data: {body!r}")
    # One line a message: a body spread over lines is printed as the same JSON on one line.
    if "\n" in body:
        body = json.dumps(json.loads(body), ensure_ascii=False, separators=(",", ":"))
    return body


class Timer:
    def __init__(self, action):
        self.action = action

    def on_timer_task(self, _event):
        self.action()


class Client(MessagingHandler):
    """One connection; reads from the source, or sends one message to the target."""

    def __init__(self, options):
        # Only as many messages are taken off the queue as are asked for; the rest stay.
        prefetch = min(options.count, 100) if options.count else 100
        super().__init__(prefetch=0 if options.send is not None else prefetch)
        self.options = options
        self.received = 0
        self.failure = None
        self.sent_outcome = None
        self.timers = []
        self.done = False

    def connect(self, container):
        options = self.options
        ssl_domain = None
        if options.url.startswith("amqps:"):
            ssl_domain = SSLDomain(SSLDomain.MODE_CLIENT)
            if options.ca:
                ssl_domain.set_trusted_ca_db(options.ca)
            ssl_domain.set_peer_authentication(SSLDomain.VERIFY_PEER_NAME)
        return container.connect(options.url, user=options.user, password=options.password,
                                 allowed_mechs="PLAIN", allow_insecure_mechs=True,
                                 ssl_domain=ssl_domain, reconnect=False)

    def on_start(self, event):
        self.container = event.container
        connection = self.connect(event.container)
        if self.options.send is not None:
            event.container.create_sender(connection, self.options.target)
        else:
            event.container.create_receiver(connection, self.options.source)
        self.timers.append(event.container.schedule(self.options.timeout, Timer(self.timed_out)))

    def finish(self, connection):
        # The container returns once the close is answered: what was accepted has gone out.
        self.done = True
        for timer in self.timers:
            timer.cancel()
        connection.close()

    def timed_out(self):
        if not self.done:
            self.done = True
            self.container.stop()

    # Reading ------------------------------------------------------------------------------
    def on_link_opened(self, event):
        if event.receiver and not self.options.count:
            self.arm_idle(event.connection)

    def arm_idle(self, connection):
        if len(self.timers) > 1:
            self.timers.pop().cancel()
        self.timers.append(self.container.schedule(self.options.idle, Timer(lambda: self.finish(connection))))

    def on_message(self, event):
        # One more came in before the close: back to the queue, unread.
        if self.done:
            raise Release()
        print(body_text(event.message), flush=True)
        self.received += 1
        if self.options.count and self.received >= self.options.count:
            # Accepted on return, before the close goes out.
            self.finish(event.connection)
        elif not self.options.count:
            self.arm_idle(event.connection)

    # Sending ------------------------------------------------------------------------------
    def on_sendable(self, event):
        if self.sent_outcome is None and event.sender.credit:
            body = self.options.send.encode("utf-8") if self.options.data else self.options.send
            event.sender.send(Message(body=body, durable=True))
            self.sent_outcome = "pending"

    def on_accepted(self, event):
        self.sent_outcome = "accepted"
        self.finish(event.connection)

    def on_rejected(self, event):
        self.sent_outcome = "rejected"
        self.finish(event.connection)

    def on_released(self, event):
        self.sent_outcome = "released"
        self.finish(event.connection)

    # Failures -----------------------------------------------------------------------------
    def fail(self, what, condition, connection=None):
        if self.failure is None:
            self.failure = f"{what}: {condition.name if condition else 'closed'}"
            if condition and condition.description:
                self.failure += f" ({condition.description})"
        if connection is not None and not self.done:
            self.finish(connection)
        else:
            for timer in self.timers:
                timer.cancel()
        self.done = True

    def on_transport_error(self, event):
        self.fail("connection failed", event.transport.condition)

    def on_connection_error(self, event):
        self.fail("connection refused by the broker", event.connection.remote_condition, event.connection)

    def on_link_error(self, event):
        self.fail("link refused", event.link.remote_condition, event.connection)

    def on_session_error(self, event):
        self.fail("session refused", event.session.remote_condition, event.connection)


def main():
    env = os.environ.get
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--url", default=env("CORVEL_TEST_MQ"))
    parser.add_argument("--user", default=env("CORVEL_TEST_MQ_USER"))
    parser.add_argument("--password", default=env("CORVEL_TEST_MQ_PASSWORD"))
    parser.add_argument("--source", default=env("CORVEL_TEST_MQ_QUEUE"))
    parser.add_argument("--target", default=env("CORVEL_TEST_MQ_TARGET"))
    parser.add_argument("--ca", default=None, help="CA file that an amqps URL's certificate must chain to")
    parser.add_argument("--count", type=int, default=0, help="wait for this many messages")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds to wait in all")
    parser.add_argument("--idle", type=float, default=1.0, help="without --count: seconds with no message that end the read")
    parser.add_argument("--send", metavar="TEXT", help="publish TEXT to the target instead of reading")
    parser.add_argument("--data", action="store_true", help="with --send: TEXT in a data section, as bytes")
    options = parser.parse_args()
    if not options.url:
        parser.error("no broker: --url or CORVEL_TEST_MQ")
    if not (options.target if options.send is not None else options.source):
        parser.error("no address: --target/CORVEL_TEST_MQ_TARGET or --source/CORVEL_TEST_MQ_QUEUE")

    client = Client(options)
    Container(client).run()
    if client.failure:
        print(f"cfx_consume: {client.failure}", file=sys.stderr)
        return 2
    if options.send is not None:
        if client.sent_outcome != "accepted":
            print(f"cfx_consume: the message was not accepted ({client.sent_outcome or 'no link'})", file=sys.stderr)
            return 1
        return 0
    if options.count and client.received < options.count:
        print(f"cfx_consume: {client.received} of {options.count} messages arrived within {options.timeout:g}s",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
