#!/usr/bin/python3
"""dnspython as an independent peer of the message codec, and as a strict client.

  describe IN OUT  IN holds one message per line in hex; OUT gets a JSON list with, for each,
                   its description or {"error": ...} when dnspython refuses it.
  corpus OUT       OUT gets a JSON list of {"name", "wire", "desc"} for messages dnspython
                   builds itself.
  client PORT IN OUT
                   a strict client of the DNS server on 127.0.0.1:PORT: IN holds a JSON list
                   of cases (see request and check), OUT gets, for each, {"label", "problems": [...]}, every
                   way the answer differs from what its request calls for.
  pipeline PORT COUNT DEPTH NAMES OUT
                   COUNT queries for the comma-separated NAMES over TCP, DEPTH written at
                   once on a connection, each answer checked strictly; what a
                   connection closed unanswered is asked again on a new one. OUT gets
                   {"answered", "connections", "per_connection", "problems"}.

A description is what both sides must agree on: header fields, every record in order with
its owner (text and wire form), type, class, TTL, uncompressed RDATA, the fields of the
types whose layout is parsed, and the EDNS fields and options.
"""
import json
import socket
import struct
import sys

try:
    import dns.edns
    import dns.flags
    import dns.inet
    import dns.message
    import dns.name
    import dns.opcode
    import dns.rcode
    import dns.rdata
    import dns.rdataclass
    import dns.rdatatype
    import dns.rrset
    import dns.update
except ImportError as e:
    sys.exit(f"{sys.executable} lacks dnspython ({e}); install python3-dnspython "
             "(scripts/deps.sh test)")

FLAGS = [("QR", 0x8000), ("AA", 0x400), ("TC", 0x200), ("RD", 0x100), ("RA", 0x80),
         ("Z", 0x40), ("AD", 0x20), ("CD", 0x10)]


def name(n):
    return {"text": n.to_text(), "wire": n.to_wire().hex()}


def fields(t, rd):
    if isinstance(rd, dns.rdata.GenericRdata):
        return None
    if t in (2, 5, 12, 39):  # NS CNAME PTR DNAME
        return [rd.target.to_text()]
    if t == 15:
        return [rd.preference, rd.exchange.to_text()]
    if t == 6:
        return [rd.mname.to_text(), rd.rname.to_text(), rd.serial, rd.refresh, rd.retry,
                rd.expire, rd.minimum]
    if t == 33:
        return [rd.priority, rd.weight, rd.port, rd.target.to_text()]
    if t == 16:
        return [s.hex() for s in rd.strings]
    return None


def record(rrset, question):
    out = {"owner": name(rrset.name), "type": int(rrset.rdtype),
           "class": int(rrset.deleting or rrset.rdclass)}
    if question:
        return out
    out["ttl"] = rrset.ttl
    rd = rrset[0] if len(rrset) else None  # empty for the RRset deletions of an update
    out["rdata"] = rd.to_wire().hex() if rd is not None else ""
    f = fields(rrset.rdtype, rd) if rd is not None else None
    if f is not None:
        out["fields"] = f
    return out


def option(o):
    data = o.to_wire()
    out = {"code": int(o.otype), "data": data.hex()}
    if isinstance(o, dns.edns.ECSOption):
        family = dns.inet.AF_INET if o.family == 1 else dns.inet.AF_INET6
        out["ecs"] = [o.family, o.srclen, o.scopelen,
                      dns.inet.inet_pton(family, o.address).hex()]
    if o.otype == 10 and (len(data) == 8 or 16 <= len(data) <= 40):
        out["cookie"] = [data[:8].hex(), data[8:].hex()]
    return out


def describe(wire):
    try:
        m = dns.message.from_wire(wire, one_rr_per_rrset=True)
    except Exception as e:  # the peer's verdict is data, not a failure of this script
        return {"error": f"{type(e).__name__}: {e}"}
    flags = int(m.flags)
    desc = {
        "id": m.id,
        "flags": [f for f, bit in FLAGS if flags & bit],
        "opcode": int(m.opcode()),
        "rcode": int(m.rcode()),
        "sections": [[record(r, i == 0) for r in s] for i, s in enumerate(m.sections)],
        "edns": None,
    }
    if m.opt is not None:
        ttl = m.opt.ttl
        desc["edns"] = {"udp_size": m.payload, "version": (ttl >> 16) & 0xFF,
                        "do": bool(ttl & dns.flags.DO), "z": ttl & 0x7FFF,
                        "options": [option(o) for o in m.options]}
    return desc


def rrset(owner, ttl, rdclass, rdtype, *texts):
    return dns.rrset.from_text(owner, ttl, rdclass, rdtype, *texts)


def corpus():
    """Messages built the way dnspython's users build them."""
    out = []

    def add(label, m):
        out.append((label, m.to_wire(max_size=65535)))

    add("plain_query", dns.message.make_query("www.example.com", "A"))
    q = dns.message.make_query("Example.ORG.", "AAAA", use_edns=0, want_dnssec=True,
                               payload=4096, options=[
                                   dns.edns.ECSOption("2001:db8:1234::", 48),
                                   dns.edns.GenericOption(10, bytes(range(1, 9)))])
    q.flags |= dns.flags.AD | dns.flags.CD
    add("query_with_edns", q)

    r = dns.message.make_response(q, recursion_available=True)
    r.use_edns(0, dns.flags.DO, 1232, options=[
        dns.edns.GenericOption(10, bytes(range(1, 25))),
        dns.edns.EDEOption(dns.edns.EDECode.FILTERED, "blocked by policy")])
    r.answer += [rrset("Example.ORG.", 300, "IN", "CNAME", "cdn.example.net."),
                 rrset("cdn.example.net.", 60, "IN", "AAAA", "2001:db8::1", "2001:db8::2"),
                 rrset("cdn.example.net.", 60, "IN", "RRSIG",
                       "AAAA 13 3 60 20300101000000 20200101000000 12345 example.net. "
                       "c2lnbmF0dXJlIGJ5dGVz")]
    r.authority += [rrset("example.net.", 3600, "IN", "NS", "ns1.example.net.",
                          "ns2.example.net.")]
    r.additional += [rrset("ns1.example.net.", 3600, "IN", "A", "192.0.2.53"),
                     rrset("ns2.example.net.", 3600, "IN", "AAAA", "2001:db8::53")]
    add("response_with_chain", r)

    for rc in (dns.rcode.NXDOMAIN, dns.rcode.REFUSED, dns.rcode.BADVERS, dns.rcode.BADCOOKIE):
        m = dns.message.make_response(dns.message.make_query(
            "missing.example.", "A", use_edns=0))
        m.set_rcode(rc)
        m.authority.append(rrset("example.", 900, "IN", "SOA",
                                 "ns.example. hostmaster.example. 1 7200 900 1209600 300"))
        add(f"rcode_{dns.rcode.to_text(rc).lower()}", m)

    m = dns.message.make_response(dns.message.make_query("example.com.", "ANY"))
    m.flags |= dns.flags.AA | dns.flags.TC | dns.flags.AD | dns.flags.CD | 0x40
    m.answer += [
        rrset("example.com.", 1, "IN", "MX", "10 mail.example.com.", "20 MAIL.example.com."),
        rrset("example.com.", 2, "IN", "TXT", '"v=spf1 -all"', '"two" "" "\\000\\255\\"\\\\"'),
        rrset("_sip._udp.example.com.", 3, "IN", "SRV", "1 2 5060 sip.example.com."),
        rrset("example.com.", 4, "IN", "NAPTR", '100 10 "S" "SIP+D2U" "" _sip._udp.example.com.'),
        rrset("example.com.", 5, "IN", "CAA", '0 issue "ca.example.net"'),
        rrset("example.com.", 6, "IN", "HINFO", '"cpu" "os"'),
        rrset("example.com.", 7, "IN", "RP", "admin.example.com. info.example.com."),
        rrset("example.com.", 8, "IN", "AFSDB", "1 afs.example.com."),
        rrset("example.com.", 9, "IN", "DNAME", "example.net."),
        rrset("1.2.0.192.in-addr.arpa.", 10, "IN", "PTR", "host.example.com."),
        rrset("example.com.", 11, "IN", "DS", "12345 13 2 " + "ab" * 32),
        rrset("example.com.", 12, "IN", "DNSKEY", "257 3 13 a2V5IGJ5dGVz"),
        rrset("example.com.", 13, "IN", "NSEC", "next.example.com. A MX RRSIG NSEC"),
        rrset("example.com.", 14, "IN", "HTTPS", '1 . alpn="h2,h3" port=8443'),
        rrset("example.com.", 15, "IN", "SSHFP", "4 2 " + "cd" * 32),
        rrset("example.com.", 16, "IN", "TYPE65280", "\\# 4 c00cdead"),
        rrset("example.com.", 2147483647, "IN", "SOA",
              "ns1.example.com. first\\.last.example.com. 4294967295 0 1 2 3"),
    ]
    add("many_types_and_flags", m)

    m = dns.message.Message(id=0xFFFF)
    m.set_opcode(dns.opcode.NOTIFY)
    odd = dns.name.Name([b"a.b", b"\x00\xff \x7f", b"@$;()\"\\", b"Mixed", b""])
    for n, c, t in ((odd, "IN", "SOA"), (dns.name.root, "IN", "NS"),
                    (dns.name.from_text("version.bind."), "CH", "TXT")):
        m.find_rrset(m.question, n, dns.rdataclass.from_text(c), dns.rdatatype.from_text(t),
                     create=True, force_unique=True)
    longest = "x" * 63 + "." + ("y" * 63 + ".") * 2 + "z" * 61 + "."  # 255 bytes of wire
    # The target shares the owner's labels after its first, in another letter case.
    target = r'target.a\.b.\000\255\032\127.' + r'\@\$\;\(\)\"\\.mixed.'
    m.answer += [rrset(odd, 0, "IN", "CNAME", target),
                 rrset(".", 518400, "IN", "NS", "a.root-servers.net."),
                 rrset(longest, 1, "IN", "A", "10.0.0.1")]
    add("odd_names_and_notify", m)

    # Over 16 KiB: names first written past offset 0x3fff cannot be pointed at.
    m = dns.message.make_response(dns.message.make_query("big.example.", "TXT"))
    for i in range(300):
        m.answer.append(rrset(f"h{i // 2}.big.example.", 60, "IN", "TXT", f'"{i:060d}"'))
    add("large_tcp_answer", m)

    u = dns.update.UpdateMessage("example.com.")
    u.add("www", 300, "A", "192.0.2.7")
    u.delete("old", "A", "192.0.2.8")  # class NONE with data: one record goes
    add("update_add_and_delete_record", u)

    # RFC 2136 deletions and prerequisites carry class ANY or NONE and no data at all, which
    # no record-data layout admits (Unpack refuses this message today).
    u = dns.update.UpdateMessage("example.com.")
    u.present("www", "A")
    u.absent("new", "MX")
    u.delete("www", "A")
    u.delete("mail", "MX")
    add("update_delete_rrset", u)

    # In class CH an A record is a domain name and a 16-bit Chaosnet address, not the four
    # bytes of class IN (Unpack applies the IN layout to every class today).
    m = dns.message.make_response(dns.message.make_query("ch.example.", "A", "CH"))
    m.answer.append(rrset("ch.example.", 60, "CH", "A", "chaos.example. 177"))
    add("chaos_class_address", m)
    return out


# The strict client. Every answer must carry the request's ID, opcode and RD bit, the
# response flag, the request's question byte for byte, an OPT record exactly when the request
# had one (version 0, our UDP size, the request's DO bit), and the rcode and data expected.

UDP_SIZE = 1232  # what the server advertises in its OPT record
TIMEOUT = 3.0


def request(case):
    """The wire form of a case's request."""
    name = dns.name.from_text(case["name"])
    edns = case.get("edns", -1)
    if edns < 0:
        q = dns.message.make_query(name, case.get("type", "A"), use_edns=False)
    else:
        q = dns.message.make_query(name, case.get("type", "A"), use_edns=edns,
                                   want_dnssec=case.get("do", False), payload=UDP_SIZE)
    q.set_opcode(case.get("opcode", 0))
    for i in range(case.get("request_answers", 0)):  # records no query may carry
        q.answer.append(rrset(name, 0, "IN", "A", f"192.0.2.{i + 1}"))
    wire = bytearray(q.to_wire())
    if edns > 0:
        # dnspython reads a level of 1 as True, that is version 0: the version is set in the
        # bytes of the OPT record, the last one, which carries no options.
        wire[len(wire) - 11 + 6] = edns
    if case.get("two_opts"):
        wire += b"\x00" + struct.pack("!HHIH", 41, UDP_SIZE, 0, 0)
        wire[10:12] = struct.pack("!H", struct.unpack("!H", wire[10:12])[0] + 1)
    return bytes(wire)


def question_end(wire):
    at = 12
    while wire[at]:
        at += 1 + wire[at]
    return at + 5


def read_exactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def exchange(port, transport, wire):
    """The answer's wire form, or None when none came."""
    try:
        if transport == "udp":
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(TIMEOUT)
                s.sendto(wire, ("127.0.0.1", port))
                return s.recv(65535)
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
            s.sendall(struct.pack("!H", len(wire)) + wire)
            size = read_exactly(s, 2)
            return read_exactly(s, struct.unpack("!H", size)[0]) if size else None
    except OSError:
        return None


def check(case, wire, resp):
    """Every way resp falls short of the answer to wire that case expects."""
    if resp is None:
        return ["no answer"]
    if len(resp) < 12:
        return [f"{len(resp)} bytes, no header"]
    problems = []
    qid, qflags = struct.unpack("!HH", wire[:4])
    rid, rflags, rqd = struct.unpack("!HHH", resp[:6])
    if rid != qid:
        problems.append(f"ID {rid}, asked with {qid}")
    if not rflags & 0x8000:
        problems.append("QR clear")
    if (rflags >> 11) & 0xF != (qflags >> 11) & 0xF:
        problems.append(f"opcode {(rflags >> 11) & 0xF}, asked with {(qflags >> 11) & 0xF}")
    if (rflags ^ qflags) & dns.flags.RD:
        problems.append("RD not echoed")
    question = wire[12:question_end(wire)]
    echoed = resp[12:12 + len(question)]
    if rqd != 1:
        problems.append(f"QUERY: {rqd}")
    elif echoed != question:
        problems.append(f"question {echoed.hex()}, asked {question.hex()}")
    try:
        m = dns.message.from_wire(resp)
    except Exception as e:  # the client's verdict is data, not a failure of this script
        return problems + [f"dnspython refuses the answer: {type(e).__name__}: {e}"]
    edns = case.get("edns", -1)
    if not case.get("two_opts") and (m.edns >= 0) != (edns >= 0):
        problems.append("OPT record present, none asked" if m.edns >= 0 else
                        "no OPT record, asked with one")
    if m.edns >= 0:
        if m.edns != 0:
            problems.append(f"EDNS version {m.edns}")
        if m.payload != UDP_SIZE:
            problems.append(f"UDP size {m.payload}")
        if not case.get("two_opts") and bool(m.ednsflags & dns.flags.DO) != case.get("do", False):
            problems.append("DO not echoed")
    if m.rcode() != case.get("rcode", 0):
        problems.append(f"rcode {dns.rcode.to_text(m.rcode())}, expected "
                        f"{dns.rcode.to_text(case.get('rcode', 0))}")
    if "truncated" in case and bool(m.flags & dns.flags.TC) != case["truncated"]:
        problems.append(f"TC {'set' if m.flags & dns.flags.TC else 'clear'}")
    qname = dns.name.from_text(case["name"])
    for rrset in m.answer:
        if rrset.name != qname:  # compared without regard to case
            problems.append(f"answer owner {rrset.name}")
    if "addresses" in case:
        got = sorted(rd.address for rrset in m.answer if rrset.rdtype == dns.rdatatype.A
                     for rd in rrset)
        if got != sorted(case["addresses"]):
            problems.append(f"addresses {got}, expected {sorted(case['addresses'])}")
    if "answers" in case and sum(len(r) for r in m.answer) != case["answers"]:
        problems.append(f"{sum(len(r) for r in m.answer)} answers, expected {case['answers']}")
    return problems


def client(port, cases):
    out = []
    for case in cases:
        wire = request(case)
        out.append({"label": case["label"],
                    "problems": check(case, wire, exchange(port, case["transport"], wire))})
    return out


def pipeline(port, count, depth, names):
    """count queries over TCP, depth written at once per connection; what a connection leaves
    unanswered is asked again on the next, as clients of pipelining servers do."""
    cases = [{"name": names[i % len(names)], "edns": 0, "rcode": 0} for i in range(count)]
    wires = []
    for i, case in enumerate(cases):
        wire = bytearray(request(case))
        wire[0:2] = struct.pack("!H", i)
        wires.append(bytes(wire))
    pending = list(range(count))
    answered = set()
    per_connection = []
    problems = []
    while pending and len(per_connection) < count:
        batch, pending = pending[:depth], pending[depth:]
        got = 0
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
                s.sendall(b"".join(struct.pack("!H", len(wires[i])) + wires[i] for i in batch))
                waiting = set(batch)
                while waiting:
                    try:
                        size = read_exactly(s, 2)
                        resp = read_exactly(s, struct.unpack("!H", size)[0]) if size else None
                    except ConnectionResetError:
                        resp = None  # answers it did not deliver are asked again
                    if resp is None:
                        break  # closed by the server
                    i = struct.unpack("!H", resp[:2])[0]
                    if i not in waiting:
                        problems.append(f"answer with ID {i}, not waited for")
                        continue
                    problems += [f"query {i}: {p}" for p in check(cases[i], wires[i], resp)]
                    waiting.discard(i)
                    answered.add(i)
                    got += 1
        except OSError as e:
            problems.append(f"connection {len(per_connection)}: {e}")
        per_connection.append(got)
        pending = [i for i in batch if i not in answered] + pending
        if got == 0:
            problems.append(f"connection {len(per_connection) - 1} answered nothing")
            break
    return {"answered": len(answered), "connections": len(per_connection),
            "per_connection": per_connection, "problems": problems[:50]}


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "describe":
        with open(sys.argv[2]) as f:
            result = [describe(bytes.fromhex(line)) for line in f.read().split()]
    elif len(sys.argv) == 3 and sys.argv[1] == "corpus":
        result = [{"name": label, "wire": wire.hex(), "desc": describe(wire)}
                  for label, wire in corpus()]
    elif len(sys.argv) == 5 and sys.argv[1] == "client":
        with open(sys.argv[3]) as f:
            result = client(int(sys.argv[2]), json.load(f))
    elif len(sys.argv) == 7 and sys.argv[1] == "pipeline":
        result = pipeline(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]),
                          sys.argv[5].split(","))
    else:
        sys.exit(__doc__)
    with open(sys.argv[-1], "w") as f:
        json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
