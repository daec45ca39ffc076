#!/usr/bin/python3
"""A consumer for the fault tests that outlives broker restarts (python3-pika).

Declares the topic exchange (durable) and a durable queue bound to it with "#",
then prints "# ready" and one line "<routing key> <body>" per message. When the
broker goes away it connects again, declares again and prints "# ready" again;
messages that arrived in the durable queue meanwhile are read then. Ends after
--timeout seconds.
"""
import argparse
import sys
import time

import pika


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--exchange", required=True)
    p.add_argument("--queue", required=True)
    p.add_argument("--timeout", type=float, default=120)
    a = p.parse_args()
    params = pika.ConnectionParameters(host="127.0.0.1", port=a.port,
                                       credentials=pika.PlainCredentials(a.user, a.password),
                                       socket_timeout=5, blocked_connection_timeout=10)
    deadline = time.monotonic() + a.timeout
    while time.monotonic() < deadline:
        try:
            conn = pika.BlockingConnection(params)
            ch = conn.channel()
            ch.exchange_declare(exchange=a.exchange, exchange_type="topic", durable=True)
            ch.queue_declare(queue=a.queue, durable=True)
            ch.queue_bind(queue=a.queue, exchange=a.exchange, routing_key="#")
            sys.stdout.write("# ready\n")
            sys.stdout.flush()
            for method, _props, body in ch.consume(a.queue, auto_ack=True, inactivity_timeout=0.2):
                if method is not None:
                    text = body.decode("utf-8", "replace").replace("\n", " ")
                    sys.stdout.write(method.routing_key + " " + text + "\n")
                    sys.stdout.flush()
                if time.monotonic() > deadline:
                    break
            try:
                conn.close()
            except pika.exceptions.AMQPError:
                pass
        except (pika.exceptions.AMQPError, OSError):
            time.sleep(0.3)


if __name__ == "__main__":
    main()
