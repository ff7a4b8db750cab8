#!/usr/bin/env bash
# Writes the seed corpus of every fuzz target under fuzz/corpus/<target>/:
# configuration texts and files (encrypted by the openssl command line with
# the build's default key and IV), minidumps with comment streams, crash
# information texts, command lines and Crashpad info records in a simulated
# memory. Run it again after changing it; it replaces only its own files
# (named seed_*), so inputs kept from fuzzing runs stay.
set -euo pipefail
cd "$(dirname "$0")"
key="${ZQ_CONFIG_AES_KEY:-QuillMarsOrbitax}"
iv="${ZQ_CONFIG_AES_IV:-9f0e7d1c3b5a2e48}"
for t in config_file config_json json_reader minidump_comment crash_info command_line crashpad_info elf_notes pe_image md5_json http_response \
         pe_unwind push_frame inline_annotations crash_snapshot; do
  mkdir -p "corpus/$t"
  rm -f "corpus/$t"/seed_*
done

python3 - <<'EOF'
import json, struct

def put(target, name, data):
    if isinstance(data, str):
        data = data.encode()
    with open(f"corpus/{target}/seed_{name}", "wb") as f:
        f.write(data)

# ---- Configuration documents (plain layer) ----
full = {"zq_crash_reporter": {
    "enable": True, "debug": False, "app_id": 42, "app_name": "MyApp", "app_version": "1.2.3",
    "electron_version": "28.1.0", "app_channel": "stable", "user_id": "u-1", "device_id": "d-1",
    "guid": "0f1e2d3c", "host": "https://monitor.invalid", "dump_dir": "C:\\dumps",
    "crash_dump_dir": "C:\\Users\\me\\AppData\\Roaming\\MyApp\\Crashpad",
    "crashpad_server_url": "https://crash.invalid/submit", "mas_identifier": "",
    "wex_host": "events.invalid", "wex_app_id": 7, "wex_device_id": "123456", "wex_user_id": "9",
    "wex_user_unique_id": "abc", "crash_context": {"channel": "beta", "build": "1234", "n": 5},
    "check_md5_ignore_dirs": ["locales", "swiftshader"],
    "critical_file_extension": ["dll", 5, "exe", "dll"]}, "other": [1, 2.5, None]}
configs = {
    "full.json": json.dumps(full, indent=2),
    "compact.json": json.dumps(full, separators=(",", ":")),
    "small.json": '{"zq_crash_reporter":{"app_name":"MyApp","crashpad_server_url":"http://127.0.0.1:8080/upload"}}',
    "lenient.json": '\ufeff// settings\n{"zq_crash_reporter": /* section */ {"app_name": "A\\x41\\v", "app_id": 2147483647,'
                    ' "wex_app_id": 2147483648, "debug": true, "enable": 0}}',
    "types.json": '{"zq_crash_reporter":{"app_id":"42","enable":1,"crash_context":["x"],'
                  '"check_md5_ignore_dirs":"dir","app_name":{"nested":true}}}',
    "empty_section.json": '{"zq_crash_reporter":{}}',
    "list.json": '[{"zq_crash_reporter":{"app_name":"x"}}]',
    "trailing_comma.json": '{"zq_crash_reporter":{"app_name":"x",}}',
    "unicode.json": '{"zq_crash_reporter":{"app_name":"Caf\u00e9 \\u00e9\\ud83d\\ude00","user_id":" padded "}}',
}
for name, text in configs.items():
    put("config_json", name, text)
    put("json_reader", name, text)

# ---- Lenient JSON texts of other shapes ----
texts = {
    "md5_manifest.json": '{"files":{"MyApp.exe":"d41d8cd98f00b204e9800998ecf8427e",'
                         '"resources/app.asar":"0cc175b9c0f1b6a831c399e269772661"},"version":"1.2.3"}',
    "numbers.json": '[0,-0,1,-1,2147483647,-2147483648,2147483648,1.5,-2.5e3,1E400,1e-400,4.9e-324,123456789012345678901234567890]',
    "escapes.json": '["\\"\\\\\\/\\b\\f\\n\\r\\t\\v\\x7f\\u0041\\ud834\\udd1e", "raw\ttab"]',
    "comments.json": '/* a */ {"a" // b\n : /* c */ 1 /* d */} // e',
    "deep.json": "[" * 199 + "]" * 199,
    "too_deep.json": "[" * 200 + "]" * 200,
    "literals.json": '{"t":true,"f":false,"n":null,"o":{},"l":[]}',
    "duplicate.json": '{"a":1,"a":2}',
    "bad_utf8.json": b'["\xc3\x28"]',
}
for name, text in texts.items():
    put("json_reader", name, text)

# ---- Minidumps with a comment stream ----
def minidump(streams, header_version=0xA793):
    head = struct.pack("<IIIIIIQ", 0x504D444D, header_version, len(streams), 32, 0, 0, 0)
    directory = b""
    data = b""
    offset = 32 + 12 * len(streams)
    for stype, payload, *size in streams:
        dsize = size[0] if size else len(payload)
        directory += struct.pack("<III", stype, dsize, offset + len(data))
        data += payload
    return head + directory + data

def comment(annotations, uploaded):
    return json.dumps({"annotations": dict(sorted(annotations.items())), "uploaded": uploaded},
                      separators=(",", ":"), ensure_ascii=False).encode()

ann = {"osarch": "x86_64", "ptype": "browser", "pid": "4242", "_productName": "MyApp",
       "_version": "1.2.3", "guid": "0f1e2d3c", "platform": "Virtual Machine", "ver": "28.1.0",
       "user_id": "", "device_id": "d-1", "process_type": "browser", "quote": "a\"b\\c\n\x01"}
dumps = {
    "written.dmp": minidump([(3, b"\0" * 4), (10, comment(ann, 0) + b"\0")]),
    "uploaded.dmp": minidump([(10, comment(ann, 1) + b"\0")]),
    "padded.dmp": minidump([(10, comment({"a": "1"}, 0) + b"\0" * 64)]),
    "no_comment.dmp": minidump([(4, b"\0" * 16)]),
    "zero_comment.dmp": minidump([(10, b"\0" * 8)]),
    "array.dmp": minidump([(10, b"[1,2]\0")]),
    "not_json.dmp": minidump([(10, b"{\"annotations\":\0{}}\0")]),
    "past_end.dmp": minidump([(10, b"{}\0", 4096)]),
    "two_comments.dmp": minidump([(10, b"{}\0"), (10, b"[]\0")]),
    "uploaded_true.dmp": minidump([(10, b'{"annotations":{"k":5},"uploaded":true}\0')]),
    "exact_fit.dmp": minidump([(10, comment({}, 0))]),
    "empty.dmp": b"",
}
for name, data in dumps.items():
    put("minidump_comment", name, data)

# ---- Crash information texts ----
infos = {
    "example": "b:2#a:1#a:3#c#:x#d:#e:f:g",
    "typical": "crash_type:renderer#url_count:3#gpu:none#memory_used:123456#",
    "figures": "mem_private:104857600#mem_virtual:2147483648#sys_commit:8123#sys_avail:4096#",
    "empty": "",
    "only_separators": "###::##:",
    "app_id": "  -42abc",
    "app_id_big": "99999999999999999999",
}
for name, text in infos.items():
    put("crash_info", name, text)

# ---- Command lines (one argument per line for the reporter's own) ----
lines = {
    "renderer": '"C:\\Program Files\\MyApp\\MyApp.exe" --type=renderer --lang=en',
    "utility": "MyApp.exe --type=utility --utility-sub-type=network.mojom.NetworkService --lang=en",
    "utility_only": "MyApp.exe --type=utility",
    "splash": "MyApp.exe --splash",
    "space": "MyApp.exe --type renderer",
    "typeface": "MyApp.exe --typeface=x",
    "gpu": "MyApp.exe --type=gpu-process   --lang=en",
    "name_line": "--lang\nMyApp.exe --type=renderer --lang=en-US --x",
    "handoff": "/crash:1234:5678:0x1a4:0x1b0:0x7ffe4a3c1000",
    "handoff_four": "/crash:1234:5678:1a4:1b0",
    "handoff_odd": "/crash: -1:+4294967296:0X:0xg:ffffffffffffffffffff extra",
    "shared_block": "zq_crash_reporter.exe\n--zq-crash-reporter=0x2c\n--other",
    "shared_block_later": "reporter\n-zq-crash-reporter=1f0\n--\n--zq-crash-reporter=99",
    "block56": bytes(range(56)),
}
for name, text in lines.items():
    put("command_line", name, text)

# ---- Crashpad info records in a simulated memory ----
# Window at 0x10000; the record at its start; two leading bytes: unreadable pages.
BASE = 0x10000
def memory(mask, size=0x10000):
    return bytearray(size), mask

def record(simple=None, objects=None, cycle=False, version=1, signature=0x43506164, huge=False, mask=0):
    mem = bytearray(0x8000)
    struct.pack_into("<III", mem, 0, signature, 0x40, version)
    if simple is not None:
        struct.pack_into("<Q", mem, 0x20, BASE + 0x1000)
        for i, (k, v) in enumerate(simple):
            at = 0x1000 + i * 512
            mem[at:at + len(k)] = k
            mem[at + 256:at + 256 + len(v)] = v
    if objects is not None:
        lst = 0x200
        struct.pack_into("<Q", mem, 0x30, BASE + lst)
        tail = BASE + lst + 0x100
        nodes = 0x400
        texts = 0x600
        struct.pack_into("<Q", mem, lst, tail)
        nxt = tail
        addrs = []
        for i, (name, typ, value) in enumerate(objects):
            node = nodes + i * 32
            addrs.append(node)
        for i, (name, typ, value) in enumerate(objects):
            node = addrs[i]
            nxt = BASE + addrs[i + 1] if i + 1 < len(objects) else (BASE + addrs[0] if cycle else tail)
            name_at = texts
            mem[texts:texts + len(name) + 1] = name + b"\0"
            texts += len(name) + 1
            value_at = texts
            mem[texts:texts + len(value)] = value
            texts += len(value)
            size = 0x100000 if huge else len(value)
            struct.pack_into("<QQQIH", mem, node, nxt, BASE + name_at, BASE + value_at, size, typ)
        struct.pack_into("<Q", mem, lst + 8, BASE + addrs[0] if objects else tail)
    # Trailing zero bytes need not be in the input: the window reads them as zeros.
    data = bytes(mem).rstrip(b"\0")
    return struct.pack("<H", mask) + data

put("crashpad_info", "both.bin", record([(b"ptype", b"renderer"), (b"ver", b"28"), (b"ptype", b"dup")],
                                       [(b"url", 1, b"https://example.invalid"), (b"blob", 2, b"\x00\x01"),
                                        (b"empty", 1, b"")]))
put("crashpad_info", "simple_only.bin", record([(b"k" * 256, b"v" * 256)]))
put("crashpad_info", "objects_only.bin", record(None, [(b"a", 1, b"1"), (b"b", 1, b"2")]))
put("crashpad_info", "cycle.bin", record(None, [(b"a", 1, b"1"), (b"b", 1, b"2")], cycle=True))
put("crashpad_info", "huge.bin", record(None, [(b"a", 1, b"1")], huge=True))
put("crashpad_info", "bad_version.bin", record([], [], version=2))
put("crashpad_info", "unreadable_dictionary.bin", record([(b"k", b"v")], mask=0x2))
put("crashpad_info", "empty.bin", record())

# ---- ELF images in a simulated memory (two leading bytes: unreadable pages) ----
def note(name, ntype, desc, align=4):
    pad = lambda b: b + b"\0" * (-len(b) % align)
    return struct.pack("<III", len(name), len(desc), ntype) + pad(name) + pad(desc)

def elf(segments, load_vaddr=0, mask=0, bad_class=False):
    """segments: list of (type, offset, vaddr, data or size, align); data placed at offset."""
    ident = b"\x7fELF" + bytes([1 if bad_class else 2, 1, 1]) + b"\0" * 9
    header = ident + struct.pack("<HHIQQQIHHHHHH", 3, 62, 1, 0, 64, 0, 0, 64, 56, len(segments), 64, 0, 0)
    phdrs = b""
    image = bytearray(4096 * 3)
    for ptype, offset, vaddr, data, align in segments:
        size = data if isinstance(data, int) else len(data)
        phdrs += struct.pack("<IIQQQQQQ", ptype, 4, offset, vaddr, vaddr, size, size, align)
        if not isinstance(data, int):
            image[offset:offset + size] = data
    image[0:64 + len(phdrs)] = header + phdrs
    return struct.pack("<H", mask) + bytes(image)

build_id = note(b"GNU\0", 3, bytes(range(20)))
info = note(b"Crashpad\0", 0x4f464e49, struct.pack("<q", 0x400))
load = (1, 0, 0, 4096 * 3, 4096)
put("elf_notes", "build_id_and_info.bin", elf([load, (4, 0x200, 0x200, build_id + info, 4)]))
put("elf_notes", "align8.bin", elf([load, (4, 0x200, 0x200, note(b"GNU\0", 3, b"\x11" * 20, 8) + note(b"Crashpad\0", 0x4f464e49, b"\0" * 8, 8), 8)]))
put("elf_notes", "shifted_load.bin", elf([(1, 0, 0x400000, 4096 * 3, 4096), (4, 0x300, 0x400300, info + build_id, 4)]))
put("elf_notes", "two_segments.bin", elf([load, (4, 0x200, 0x200, note(b"XYZ\0", 1, b"abc"), 4), (4, 0x1000, 0x1000, build_id, 4)]))
put("elf_notes", "note_past_segment.bin", elf([load, (4, 0x200, 0x200, struct.pack("<III", 4, 0xfffffff0, 3) + b"GNU\0", 4)]))
put("elf_notes", "unreadable_notes.bin", elf([load, (4, 0x1000, 0x1000, build_id, 4)], mask=0x2))
put("elf_notes", "huge_segment.bin", elf([load, (4, 0x200, 0x200, 1 << 40, 4)]))
put("elf_notes", "no_load.bin", elf([(4, 0x200, 0x200, build_id, 4)]))
put("elf_notes", "class32.bin", elf([load, (4, 0x200, 0x200, build_id, 4)], bad_class=True))

# ---- PE images: headers, debug directory, CodeView record ----
def pe(plus=True, mapped=False, name=b"app.pdb", signature=b"RSDS", debug_type=2, rva_count=16,
       cv_address=0x2040, cv_pointer=0x640, sections=2, mask=0):
    image = bytearray(0x4000 if mapped else 0x2600)
    image[0:2] = b"MZ"
    image[0x3c:0x40] = struct.pack("<I", 0x80)
    optional_size = 240 if plus else 224
    image[0x80:0x98] = b"PE\0\0" + struct.pack("<HHIIIHH", 0x8664 if plus else 0x14c, sections, 0x6b21e5f9,
                                               0, 0, optional_size, 0x22)
    opt = 0x98
    image[opt:opt + 2] = struct.pack("<H", 0x20b if plus else 0x10b)
    image[opt + 56:opt + 68] = struct.pack("<III", 0x4000, 0x400, 0x1d2e3)
    count = opt + (108 if plus else 92)
    image[count:count + 4] = struct.pack("<I", rva_count)
    image[count + 52:count + 60] = struct.pack("<II", 0x2000, 28)
    table = opt + optional_size
    for i, (sname, rva, size, offset) in enumerate([(b".text", 0x1000, 0x200, 0x400), (b".rdata", 0x2000, 0x2000, 0x600)]):
        image[table + 40 * i:table + 40 * i + 24] = sname.ljust(8, b"\0") + struct.pack("<IIII", size, rva, size, offset)
    record = signature + bytes(range(16)) + struct.pack("<I", 1) + name + b"\0"
    entry = 0x2000 if mapped else 0x600
    image[entry + 12:entry + 28] = struct.pack("<IIII", debug_type, len(record), cv_address, cv_pointer)
    at = 0x2040 if mapped else 0x640
    image[at:at + len(record)] = record
    return struct.pack("<H", mask) + bytes(image)

put("pe_image", "pe32plus_file.bin", pe())
put("pe_image", "pe32plus_mapped.bin", pe(mapped=True))
put("pe_image", "pe32_file.bin", pe(plus=False, name=b"C:\\build\\out\\app32.pdb"))
put("pe_image", "pe32_mapped.bin", pe(plus=False, mapped=True))
put("pe_image", "no_debug_directory.bin", pe(rva_count=6))
put("pe_image", "pdb20_record.bin", pe(signature=b"NB10"))
put("pe_image", "not_codeview.bin", pe(debug_type=4))
put("pe_image", "long_name.bin", pe(name=b"n" * 4096, mapped=True))
put("pe_image", "record_not_mapped.bin", pe(mapped=True, cv_address=0))
put("pe_image", "record_past_file.bin", pe(cv_pointer=0x10000))
put("pe_image", "unreadable_record.bin", pe(mapped=True, mask=0x4))
put("pe_image", "many_sections.bin", pe(sections=200))

# ---- Shipped manifests (md5.json) ----
digest = "d41d8cd98f00b204e9800998ecf8427e"
manifests = {
    "installer.json": json.dumps({"files": {"MyApp.exe": digest, "resources\\app.asar": "0" * 32,
                                            "locales\\en-US.pak": "f" * 32, "LICENSE": digest},
                                  "root": "C:\\Program Files\\MyApp", "version": "1.2.3"}),
    "odd_values.json": '{"files":{"a.dll":5,"b.js":null,"c.node":{"x":1},"d.DAT":"","e.bin":"D41D8CD98F00B204E9800998ECF8427E"}}',
    "no_files.json": '{"root":"/opt/app"}',
    "files_list.json": '{"files":["a.dll"]}',
    "lenient.json": '\ufeff{"files":{/* shipped */ "a.exe":"%s",}} // end' % digest,
    "duplicate_keys.json": '{"files":{"a.exe":"1","a.exe":"2"},"files":{"b.json":"3"}}',
    "not_utf8.json": b'{"files":{"\xff\xfe.dll":"' + digest.encode() + b'"}}',
    "empty.json": '{"files":{}}',
}
for name, text in manifests.items():
    put("md5_json", name, text)

# ---- Server answers (first byte: how the event client's body is cut) ----
answers = {
    "ok_id.txt": "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 32\r\n\r\n" + "3f" * 16,
    "event_refused.txt": 'HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{"e":1,"m":"denied"}',
    "event_accepted.txt": 'HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n{"e":0}',
    "chunked.txt": "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
    "continue.txt": "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n\r\nok",
    "server_error.txt": "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\nerror",
    "no_content.txt": "HTTP/1.1 204 No Content\r\n\r\n",
    "redirect.txt": "HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n",
    "short_body.txt": "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this",
    "until_close.txt": "HTTP/1.0 200 OK\r\n\r\nread until the connection closes",
    "lf_only.txt": "HTTP/1.1 203 OK\nContent-Length: 3\n\nabc",
    "nul_in_body.txt": 'HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{"e":\x000}{"e":2}',
    "not_http.txt": "SSH-2.0-OpenSSH_9.2\r\n",
    "empty.txt": "",
}
for number, (name, text) in enumerate(answers.items()):
    put("http_response", name, bytes([number * 37 % 256]) + text.encode("latin-1"))

# ---- zq_dump_syms: exception tables and unwind codes of PE images ----
# Byte 0: the number of entries; the table from byte 4 (RVA 0x1004); unwind
# information at the offsets given (RVA 0x1000 + offset).
def pe_image(functions, infos, size=0x300):
    data = bytearray(size)
    data[0] = len(functions)
    for i, (begin, end, info) in enumerate(functions):
        struct.pack_into("<III", data, 4 + 12 * i, begin, end, info)
    for offset, blob in infos.items():
        data[offset:offset + len(blob)] = blob
    return bytes(data)

def unwind_info(flags, frame, slots, version=1, chained=None):
    blob = bytes([version | flags << 3, 0x20, len(slots), frame]) + b"".join(struct.pack("<H", s) for s in slots)
    if len(slots) % 2:
        blob += bytes(2)
    if chained:
        blob += struct.pack("<III", *chained)
    return blob

def code(offset, op, info):
    return offset | op << 8 | info << 12

clang = unwind_info(0, 0x25, [code(0x0b, 3, 0), code(6, 2, 4), code(2, 0, 6), code(1, 0, 5)])
msvc = unwind_info(0, 0, [code(0x11, 8, 6), 2, code(0x0c, 4, 3), 2, code(7, 1, 0), 0x200])
large = unwind_info(0, 0, [code(9, 1, 1), 0x0000, 0x0001, code(2, 0, 15)])
epilog = unwind_info(0, 0, [code(4, 6, 1), code(4, 2, 3), code(1, 0, 3)], version=2)
put("pe_unwind", "clang_prolog.bin", pe_image([(0x2000, 0x203c, 0x1100)], {0x100: clang}))
put("pe_unwind", "msvc_prolog.bin", pe_image([(0x2100, 0x2180, 0x1140)], {0x140: msvc}))
put("pe_unwind", "large_allocation.bin", pe_image([(0x2100, 0x2180, 0x1140)], {0x140: large}))
put("pe_unwind", "version2_epilog.bin", pe_image([(0x2100, 0x2180, 0x1140)], {0x140: epilog}))
put("pe_unwind", "chained.bin", pe_image([(0x2000, 0x203c, 0x1100), (0x2200, 0x2210, 0x1180)],
                                         {0x100: clang, 0x180: unwind_info(4, 0, [], chained=(0x2000, 0x203c, 0x1100))}))
put("pe_unwind", "shared.bin", pe_image([(0x2100, 0x2180, 0x1140), (0x2300, 0x2380, 0x1004 + 1)], {0x140: msvc}))

# ---- zq_dump_syms: routines without unwind information ----
# The stack probes of mingw-w64's libgcc and of LLVM's run-time, an epilog
# reached by a jump, and a frame that is not plainly pushes.
put("push_frame", "gcc_probe.bin",
    bytes([0x51, 0x50, 0x48, 0x3d, 0, 0x10, 0, 0, 0x48, 0x8d, 0x4c, 0x24, 0x18, 0x72, 0x19, 0x48, 0x81, 0xe9, 0,
           0x10, 0, 0, 0x48, 0x83, 9, 0, 0x48, 0x2d, 0, 0x10, 0, 0, 0x48, 0x3d, 0, 0x10, 0, 0, 0x77, 0xe7, 0x48,
           0x29, 0xc1, 0x48, 0x83, 9, 0, 0x58, 0x59, 0xc3] + [0x90] * 10))
put("push_frame", "llvm_probe.bin",
    bytes([0x51, 0x50, 0x48, 0x3d, 0, 0x10, 0, 0, 0x48, 0x8d, 0x4c, 0x24, 0x18, 0x72, 3, 0x48, 0x85, 9, 0x48,
           0x29, 0xc1, 0x48, 0x85, 9, 0x58, 0x59, 0xc3]))
put("push_frame", "two_exits.bin", bytes([0x41, 0x54, 0x85, 0xc0, 0x74, 0x03, 0x41, 0x5c, 0xc3, 0x31, 0xc0, 0x41, 0x5c, 0xc3]))
put("push_frame", "sub_rsp.bin", bytes([0x53, 0x48, 0x83, 0xec, 0x20, 0x5b, 0xc3]))

# ---- zq_dump_syms: binary annotations of inlined calls in PDBs ----
# clang 14 and lld: a call in an unrolled loop (three pieces, two lines each).
put("inline_annotations", "clang_unrolled.bin",
    bytes([0x06, 0x02, 0x03, 0x30, 0x0b, 0x2e, 0x04, 0x17, 0x0b, 0x37, 0x06, 0x02, 0x03, 0x10,
           0x04, 0x0e, 0x06, 0x03, 0x03, 0x14, 0x06, 0x02, 0x03, 0x11, 0x04, 0x0c, 0x00]))
# Absolute offsets, files, four-byte numbers, lengths with offsets, columns.
put("inline_annotations", "other_operations.bin",
    bytes([0x01, 0x80, 0x40, 0x05, 0x18, 0x06, 0xc0, 0x00, 0x00, 0x08, 0x0c, 0x08, 0x04,
           0x09, 0x05, 0x08, 0x01, 0x0a, 0x03, 0x0d, 0x07, 0x02, 0x01, 0x07, 0x04, 0x03]))

# ---- Crash snapshot areas: header, siginfo, context, FP state, stack, maps ----
def snapshot(pid=4321, tid=4321, state=1, signo=11, stack=b"\x11" * 64, stack_at=0x7ffd00001000,
             maps=b"",
             context_length=296, fp_length=512, extra=None):
    area = bytearray(4096 + len(stack) if not maps else 4096 + (64 << 10) + len(maps))
    struct.pack_into("<QQIIQQQQQQQ", area, 0, 0x313050414E53515A, state, pid, tid, 0x401000,
                     128, context_length, fp_length, stack_at, len(stack), len(maps))
    struct.pack_into("<iii", area, 256, signo, 0, 1)
    gregs = [0] * 23
    gregs[15], gregs[16] = stack_at + 64, 0x401234  # rsp, rip
    struct.pack_into("<23q", area, 512 + 40, *gregs)
    area[4096:4096 + len(stack)] = stack
    if maps:
        area[4096 + (64 << 10):] = maps
    if extra:
        extra(area)
    return bytes(area)
put("crash_snapshot", "segv.bin", snapshot())
put("crash_snapshot", "no_stack_no_fp.bin", snapshot(stack=b"", fp_length=0))
put("crash_snapshot", "incomplete.bin", snapshot(state=0))
put("crash_snapshot", "stack_past_room.bin", snapshot(extra=lambda a: struct.pack_into("<Q", a, 64, 1 << 20)))
put("crash_snapshot", "maps_with_modules.bin", snapshot(maps=b"00400000-00401000 r--p 00000000 08:01 1234 /bin/true\n"
    b"00401000-00402000 r-xp 00001000 08:01 1234 /bin/true\n"
    b"7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0 [stack]\n"
    b"7ffd00100000-7ffd00102000 r-xp 00000000 00:00 0 [vdso]\n"))
EOF

# Configuration files: the plain documents encrypted as the application does.
hex_of() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
for f in corpus/config_json/seed_*; do
  name="$(basename "$f")"
  openssl enc -aes-128-cbc -K "$(hex_of "$key")" -iv "$(hex_of "$iv")" -in "$f" \
    | od -An -tx1 | tr -d ' \n' | tr a-f A-F > "corpus/config_file/${name%.json}.dat"
done
# Variants: lower case, a trailing line break, odd length, not hex, a short ciphertext.
tr A-F a-f < corpus/config_file/seed_small.dat > corpus/config_file/seed_lower.dat
{ cat corpus/config_file/seed_small.dat; echo; } > corpus/config_file/seed_newline.dat
printf 'ABC' > corpus/config_file/seed_odd.dat
printf 'zz00' > corpus/config_file/seed_not_hex.dat
printf '000102030405060708090A0B0C0D0E' > corpus/config_file/seed_15_bytes.dat
echo "fuzz/make_corpus.sh: seed corpus written"
