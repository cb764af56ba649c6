"""The shipped pages agree with each other and with the README: the pin map
in hw-tools(7) is the README's, row for row, and no shipped page points at a
page the package does not ship (hw_sim(1) comes only with the simulated
board), and a tool's page gives the status the README gives for a pin
outside 0-31.

Usage: man_pages.py SOURCE_DIR TOOL...
"""
import re
import sys

if len(sys.argv) < 3:
    sys.exit("usage: man_pages.py SOURCE_DIR TOOL...")
src, tools = sys.argv[1], sys.argv[2:]
shipped = [f"{tool}.1" for tool in tools] + ["hw-tools.7"]
ours = set(tools) | {"hw-tools", "hw_sim"}
failures = []

for page in shipped:
    try:
        with open(f"{src}/man/{page}", encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        failures.append(f"{page} is shipped but not in man/")
        continue
    for name, section in re.findall(r"^\.Xr (\S+) (\d)", text, re.M):
        if name in ours and f"{name}.{section}" not in shipped:
            failures.append(f"{page} points at {name}({section}), which the package does not ship")
    if page.endswith(".1") and ".Xr hw-tools 7" not in text:
        failures.append(f"{page} does not point at the pin map, hw-tools(7)")

# The pattern of a row of the pin map, which the header's tests read too.
with open(f"{src}/man/pin-map-row.regex", encoding="utf-8") as f:
    patterns = [line.rstrip("\n") for line in f if line.strip() and not line.startswith("#")]
if not patterns:
    sys.exit("man/pin-map-row.regex holds no pattern")
row = re.compile(patterns[-1])

# Rows as (pin, name, BCM, wiringPi, pull), power pins with empty fields.
with open(f"{src}/man/hw-tools.7", encoding="utf-8") as f:
    man = {}
    for line in f:
        m = row.fullmatch(line.rstrip("\n"))
        if m:
            fields = [v.replace("\\(em", "").replace(" kOhm", " kΩ").strip() for v in m.groups()[1:]]
            man[int(m.group(1))] = tuple(fields)

readme = {}
with open(f"{src}/README.md", encoding="utf-8") as f:
    for line in f:
        cells = [c.strip().strip("*") for c in line.strip().strip("|").split("|")]
        if len(cells) == 10 and cells[4].isdigit():
            w, b, n, pull = cells[0:4]
            readme[int(cells[4])] = (n, b, w, pull)
            pull, n, b, w = cells[6:10]
            readme[int(cells[5])] = (n, b, w, pull)

if sorted(man) != list(range(1, 41)):
    failures.append(f"hw-tools(7) has pins {sorted(man)}, not 1 to 40")
if man != readme:
    for pin in sorted(set(man) | set(readme)):
        if man.get(pin) != readme.get(pin):
            failures.append(f"pin {pin}: hw-tools(7) {man.get(pin)}, README {readme.get(pin)}")

# The pins the tools are documented with, wiringPi to BCM and header pin.
for wpi, bcm, pin in ((0, 17, 11), (1, 18, 12), (4, 23, 16), (5, 24, 18), (6, 25, 22), (7, 4, 7), (30, 0, 27)):
    row = man.get(pin)
    if not row or row[1:3] != (str(bcm), str(wpi)):
        failures.append(f"header pin {pin} should be BCM {bcm}, wiringPi {wpi}: {row}")

# A status the README's table of tools gives for a refused pin (outside 0-31)
# is on the tool's page too: in EXIT STATUS, in a sentence or clause of that
# status, and in DESCRIPTION.
# hw_range's causes of no reading are a list under the table, with their status.
statuses, listing = {}, None
with open(f"{src}/README.md", encoding="utf-8") as f:
    for line in f:
        line = line.rstrip("\n")
        m = re.match(r"\| `(hw_\w+)[^`]*` \|.*\| ([^|]*) \|$", line)
        if m:
            statuses[m.group(1)] = [c.strip() for c in m.group(2).split(";")]
        m = re.fullmatch(r"`(hw_\w+)` gives no reading, .* exits (\d+), when:", line)
        if m:
            listing = m.group(1), m.group(2)
        elif listing and line.startswith("- "):
            statuses[listing[0]].append(f"{listing[1]} when {line[2:]}")
        elif listing and line:
            listing = None
for tool, clauses in statuses.items():
    for i, clause in enumerate(clauses):
        same = re.fullmatch(r"(\d+) as for `(hw_\w+)`", clause)
        if same:
            clauses[i] = next((c for c in statuses.get(same.group(2), []) if c.startswith(same.group(1) + " ")),
                              clause)
for tool, clauses in sorted(statuses.items()):
    refused = [c.split()[0] for c in clauses if "outside 0–31" in c]
    if not refused or tool not in tools:
        continue
    with open(f"{src}/man/{tool}.1", encoding="utf-8") as f:
        page = f.read()
    section = re.search(r"^\.Sh EXIT STATUS\n(.*?)^\.Sh ", page, re.M | re.S)
    said = [c.strip() for c in re.split(r";|\.\s", section.group(1).replace("\n", " "))] if section else []
    if not any(c.startswith(refused[0] + " ") and "outside 0 to 31" in c for c in said):
        failures.append(f"{tool}(1) EXIT STATUS does not give {refused[0]} for a pin outside 0 to 31, as the README does")
    description = re.search(r"^\.Sh DESCRIPTION\n(.*?)^\.Sh ", page, re.M | re.S)
    if not description or "outside 0 to 31" not in description.group(1).replace("\n", " "):
        failures.append(f"{tool}(1) DESCRIPTION does not say a pin outside 0 to 31 is refused")

for failure in failures:
    print("FAIL:", failure)
if failures:
    sys.exit(1)
print(f"ok: {len(shipped)} shipped pages, the 40-pin map and the refused pins' statuses match the README")
