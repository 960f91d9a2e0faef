-- Prints the layout table and the option-byte key names of the Wireshark
-- dissector given as the first argument, one per line, sorted:
--   layout NAME VALUE
--   option INDEX KEY
-- The dissector hands both tables back when it is loaded outside Wireshark.
local layout, option_keys = dofile(arg[1])
if type(layout) ~= "table" or type(option_keys) ~= "table" then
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
table.sort(lines)
for _, line in ipairs(lines) do print(line) end
