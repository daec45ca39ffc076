#!/usr/bin/python3
"""An independent AMQP peer for the tests (python3-pika).

consume: declare the topic exchange (durable), a private queue bound to it with
    a routing key pattern, print {"ready": true}, then one JSON line per
    message: routing key, body (text and hex), content type, delivery mode.
    Ends after --count messages, after --timeout seconds, or when the broker
    goes away.
publish: send --count messages with --body to --exchange under --key.
exists: passive declare of --exchange or --queue; prints whether it exists
    and, for a queue, its message and consumer counts.
declare: declare --exchange of --kind, durable only with --durable, as
    another application would have made it.
count: a named queue (--queue, durable, kept) bound with --key; prints
    {"ready": true}, then counts messages by the first part of their routing
    key and, for "data" messages, their age (now minus the body's "time", in
    milliseconds), until --timeout seconds pass or --idle seconds without a
    message once one came; prints the counts and the age percentiles.
"""
import argparse
import json
import sys
import time

import pika


def connect(a):
    creds = pika.PlainCredentials(a.user, a.password)
    params = pika.ConnectionParameters(host="127.0.0.1", port=a.port, virtual_host=a.vhost,
                                       # a node just restarted may refuse logins for a moment
                                       credentials=creds, connection_attempts=5, retry_delay=1,
                                       socket_timeout=5, blocked_connection_timeout=10)
    return pika.BlockingConnection(params)


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def consume(a):
    conn = connect(a)
    ch = conn.channel()
    ch.exchange_declare(exchange=a.exchange, exchange_type="topic", durable=True)
    q = ch.queue_declare(queue=a.queue or "", exclusive=not a.queue, auto_delete=True).method.queue
    ch.queue_bind(queue=q, exchange=a.exchange, routing_key=a.key)
    out({"ready": True, "queue": q})
    seen = 0
    deadline = time.monotonic() + a.timeout
    try:
        for method, props, body in ch.consume(q, auto_ack=True, inactivity_timeout=0.2):
            if method is not None:
                out({"routing_key": method.routing_key,
                     "body": body.decode("utf-8", "replace"),
                     "body_hex": body.hex(),
                     "content_type": props.content_type,
                     "delivery_mode": props.delivery_mode})
                seen += 1
            if (a.count and seen >= a.count) or time.monotonic() > deadline:
                break
    except pika.exceptions.AMQPError as e:
        out({"closed": str(e) or type(e).__name__})
        return
    try:
        conn.close()
    except pika.exceptions.AMQPError:
        pass


def publish(a):
    conn = connect(a)
    ch = conn.channel()
    for _ in range(a.count or 1):
        ch.basic_publish(exchange=a.exchange, routing_key=a.key, body=a.body.encode())
    conn.close()
    out({"published": a.count or 1})


def exists(a):
    conn = connect(a)
    ch = conn.channel()
    try:
        if a.queue:
            m = ch.queue_declare(queue=a.queue, passive=True).method
            out({"exists": True, "messages": m.message_count, "consumers": m.consumer_count})
        else:
            ch.exchange_declare(exchange=a.exchange, passive=True)
            out({"exists": True})
        conn.close()
    except pika.exceptions.ChannelClosedByBroker as e:
        out({"exists": False, "reason": e.reply_text})


def declare(a):
    conn = connect(a)
    ch = conn.channel()
    ch.exchange_declare(exchange=a.exchange, exchange_type=a.kind, durable=a.durable)
    conn.close()
    out({"declared": a.exchange})


def count(a):
    conn = connect(a)
    ch = conn.channel()
    ch.exchange_declare(exchange=a.exchange, exchange_type="topic", durable=True)
    ch.queue_declare(queue=a.queue, durable=True)
    ch.queue_bind(queue=a.queue, exchange=a.exchange, routing_key=a.key)
    out({"ready": True, "queue": a.queue})
    counts = {}
    ages = []
    start = time.monotonic()
    last = None
    for method, props, body in ch.consume(a.queue, auto_ack=True, inactivity_timeout=0.2):
        now = time.monotonic()
        if method is not None:
            last = now
            first = method.routing_key.split(".", 1)[0]
            counts[first] = counts.get(first, 0) + 1
            if first == "data":
                at = body.rfind(b'"time":')
                if at >= 0:
                    digits = body[at + 7:].split(b"}", 1)[0].split(b",", 1)[0]
                    ages.append(time.time() * 1000 - int(digits))
        if now - start > a.timeout or (last is not None and now - last > a.idle):
            break
    ages.sort()

    def pct(q):
        return ages[min(len(ages) - 1, int(q * len(ages)))] if ages else 0

    out({"counts": counts, "age_p50_ms": pct(0.5), "age_p99_ms": pct(0.99), "age_max_ms": ages[-1] if ages else 0})
    conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("command", choices=["consume", "publish", "exists", "declare", "count"])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--vhost", default="/")
    p.add_argument("--exchange", default="")
    p.add_argument("--queue", default="")
    p.add_argument("--key", default="#")
    p.add_argument("--body", default="")
    p.add_argument("--count", type=int, default=0)
    p.add_argument("--timeout", type=float, default=60)
    p.add_argument("--idle", type=float, default=5)
    p.add_argument("--kind", default="topic")
    p.add_argument("--durable", action="store_true")
    a = p.parse_args()
    {"consume": consume, "publish": publish, "exists": exists, "declare": declare, "count": count}[a.command](a)


if __name__ == "__main__":
    main()
