#!/usr/bin/python3
"""dnspython as an independent peer of the message codec.

  describe IN OUT  IN holds one message per line in hex; OUT gets a JSON list with, for each,
                   its description or {"error": ...} when dnspython refuses it.
  corpus OUT       OUT gets a JSON list of {"name", "wire", "desc"} for messages dnspython
                   builds itself.

A description is what both sides must agree on: header fields, every record in order with
its owner (text and wire form), type, class, TTL, uncompressed RDATA, the fields of the
types whose layout is parsed, and the EDNS fields and options.
"""
import json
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


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "describe":
        with open(sys.argv[2]) as f:
            result = [describe(bytes.fromhex(line)) for line in f.read().split()]
    elif len(sys.argv) == 3 and sys.argv[1] == "corpus":
        result = [{"name": label, "wire": wire.hex(), "desc": describe(wire)}
                  for label, wire in corpus()]
    else:
        sys.exit(__doc__)
    with open(sys.argv[-1], "w") as f:
        json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
