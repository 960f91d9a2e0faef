-- Prints the layout table and the option-byte key names of the Wireshark
-- dissector given as the first argument, one per line, sorted:
--   layout NAME VALUE
--   option INDEX KEY
--   type CODE NAME MIN_LENGTH TAKEN_FROM
-- The dissector hands its tables back when it is loaded outside Wireshark.
local layout, option_keys, types = dofile(arg[1])
if type(layout) ~= "table" or type(option_keys) ~= "table" or type(types) ~= "table" then
    io.stderr:write("the dissector did not hand back its tables\n")
    os.exit(1)
end
local lines = {}
for name, value in pairs(layout) do
    lines[#lines + 1] = string.format("layout %s %s", tostring(name), tostring(value))
end
for index, key in pairs(option_keys) do
    lines[#lines + 1] = string.format("option %s %s", tostring(index), tostring(key))
end
for code, row in pairs(types) do
    lines[#lines + 1] = string.format("type %s %s %s %s", tostring(code), tostring(row[1]),
                                      tostring(row[2]), tostring(row[3]))
end
table.sort(lines)
for _, line in ipairs(lines) do print(line) end
