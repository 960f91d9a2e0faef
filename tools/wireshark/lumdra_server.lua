-- Wireshark dissector for the lumdra_server protocol.
--
-- Load it for one run:   wireshark -X lua_script:lumdra_server.lua
--                        tshark -X lua_script:lumdra_server.lua -r game.pcapng
-- or for good: copy it into the personal Lua plugins folder
-- (~/.local/lib/wireshark/plugins/).
--
-- It is registered on UDP port 5030 (the server's default; see the protocol
-- preferences to change it); for a server on another port use
-- Decode As... (tshark: -d udp.port==6000,lumdra). The port it was called for
-- is the server's: a datagram whose source port is that port comes from the
-- server, anything else goes to it. Several types mean different things each
-- way, so the direction is decoded first and shown in every packet.
--
-- Filter names start with "lumdra." (lumdra.type == 4, lumdra.tic >= 100,
-- lumdra.checksum.status == 0, lumdra.entry.slot == 2, ...).

-- The wire format, as net/protocol.h defines it: every offset, length,
-- count and type code the decoding below uses comes from this table, and a
-- test compares it with the header, so keep the names and values as there.
local L = {
    kMaxPacketLength = 10000,
    kMaxSlots = 4,

    -- Header
    OFS_CHECKSUM = 0,
    OFS_TYPE = 1,
    OFS_RESERVED0 = 2,
    OFS_RESERVED1 = 3,
    OFS_TIC = 4,
    kHeaderLength = 8,

    -- Packet types
    PKT_JOIN = 0,
    PKT_SETUP = 1,
    PKT_GO = 2,
    PKT_CLIENT_TICS = 3,
    PKT_SERVER_TICS = 4,
    PKT_RESEND = 5,
    PKT_MISC = 6,
    PKT_QUIT = 7,
    PKT_SHUTDOWN = 8,
    PKT_WAD = 9,
    PKT_BACKOFF = 10,
    kPacketTypeCount = 11,

    kTicCommandLength = 8,

    -- Bodies (offsets from the start of the packet)
    JOIN_SLOT = 8,
    kJoinLength = 10,
    SETUP_RECORD = 8,
    SETUP_WAD_NAMES = 82,
    kSetupMinLength = 83,
    GO_SLOT = 8,
    kGoLength = 9,
    CLIENT_TICS_COUNT = 8,
    CLIENT_TICS_SLOT = 9,
    CLIENT_TICS_COMMANDS = 10,
    SERVER_TICS_COUNT = 8,
    SERVER_TICS_GROUPS = 9,
    kMaxTicsPerPacket = 128,
    kServerTicsEntryLength = 9,
    RESEND_SLOT = 8,
    kResendLength = 9,
    MISC_SLOT = 9,
    kMiscMinLength = 10,
    QUIT_SLOT = 8,
    kQuitLength = 9,
    WAD_SLOT = 8,
    WAD_REQUEST_NAME = 9,
    WAD_REPLY_NAME = 8,
    kWadRequestMinLength = 9,
    kWadEmptyReplyLength = 9,

    -- The setup record (offsets inside the record)
    kSetupRecordLength = 75,
    SR_PLAYERS = 0,
    SR_YOUR_PLAYER = 1,
    SR_SKILL = 2,
    SR_OPT_E = 3,
    SR_OPT_L = 4,
    SR_MODE = 5,
    SR_COMPATIBILITY_LEVEL = 6,
    SR_OPT_T = 7,
    SR_EXTRA_TICS = 8,
    SR_GAME_OPTIONS = 9,
    kGameOptionCount = 64,
    SR_WAD_COUNT = 73,
    SR_WAD_NAMES = 74,

    -- Option bytes with a fixed meaning (indexes into the game options)
    OPTION_FLAG_R = 6,
    OPTION_FLAG_F = 7,
    OPTION_FLAG_N = 8,
    OPTION_TIMESTAMP = 10,
}

-- The configuration-file key that sets each option byte, by index; nil
-- where no key does.
local OPTION_KEYS = {
    [0] = "monsters_remember", [2] = "weapon_recoil", [5] = "player_bobbing",
    [9] = "demo_insurance", [14] = "monster_infighting", [15] = "player_helpers",
    [20] = "monster_backing", [21] = "monster_avoid_hazards", [22] = "monster_friction",
    [23] = "help_friends", [24] = "dog_jumping", [25] = "monkeys",
    [26] = "comp_telefrag", [27] = "comp_dropoff", [28] = "comp_vile", [29] = "comp_pain",
    [30] = "comp_skull", [31] = "comp_blazing", [32] = "comp_doorlight", [33] = "comp_model",
    [34] = "comp_god", [35] = "comp_falloff", [36] = "comp_floors", [37] = "comp_skymap",
    [38] = "comp_pursuit", [39] = "comp_doorstuck", [40] = "comp_staylift",
    [41] = "comp_zombie", [42] = "comp_stairs", [43] = "comp_infcheat",
    [44] = "comp_zerotags", [45] = "comp_moveblock", [46] = "comp_respawn",
    [47] = "comp_sound", [48] = "comp_666", [49] = "comp_maskedanim",
    [50] = "comp_ouchface", [51] = "comp_maxhealth", [52] = "comp_translucency",
    [55] = "comp_ledgeblock", [56] = "comp_friendlyspawn", [57] = "comp_voodooscroller",
    [58] = "comp_reservedlineflag",
}

-- One row per packet type, as the server's packet-type table has it: the
-- name, the shortest packet the server takes (0: it takes none from
-- clients) and who may send it ("nobody", "slot_holder",
-- "anyone_before_game", "anyone").
local TYPES = {
    [L.PKT_JOIN] = {"PKT_JOIN", L.kJoinLength, "anyone_before_game"},
    [L.PKT_SETUP] = {"PKT_SETUP", 0, "nobody"},
    [L.PKT_GO] = {"PKT_GO", L.kGoLength, "slot_holder"},
    [L.PKT_CLIENT_TICS] = {"PKT_CLIENT_TICS", L.CLIENT_TICS_COMMANDS, "slot_holder"},
    [L.PKT_SERVER_TICS] = {"PKT_SERVER_TICS", 0, "nobody"},
    [L.PKT_RESEND] = {"PKT_RESEND", L.kResendLength, "slot_holder"},
    [L.PKT_MISC] = {"PKT_MISC", L.kMiscMinLength, "slot_holder"},
    [L.PKT_QUIT] = {"PKT_QUIT", L.kQuitLength, "slot_holder"},
    [L.PKT_SHUTDOWN] = {"PKT_SHUTDOWN", 0, "nobody"},
    [L.PKT_WAD] = {"PKT_WAD", L.kWadRequestMinLength, "anyone"},
    [L.PKT_BACKOFF] = {"PKT_BACKOFF", 0, "nobody"},
}

-- Outside Wireshark (the layout check loads this file with a plain Lua
-- interpreter) there is nothing to register: hand back the tables.
if not Proto then return L, OPTION_KEYS, TYPES end

local TYPE_NAMES = {}
for code, row in pairs(TYPES) do TYPE_NAMES[code] = row[1] end

-- Bytes 10..13 of the game options: the start time, most significant first.
local TIMESTAMP_LENGTH = 4


-- Which way each type may travel. Misc and quit packets go to the server
-- and come back relayed.
local TO_SERVER = 0
local FROM_SERVER = 1
local UNKNOWN_DIRECTION = 2
local TRAVELS = {
    [L.PKT_JOIN] = {[TO_SERVER] = true},
    [L.PKT_SETUP] = {[FROM_SERVER] = true},
    [L.PKT_GO] = {[TO_SERVER] = true, [FROM_SERVER] = true},
    [L.PKT_CLIENT_TICS] = {[TO_SERVER] = true},
    [L.PKT_SERVER_TICS] = {[FROM_SERVER] = true},
    [L.PKT_RESEND] = {[TO_SERVER] = true, [FROM_SERVER] = true},
    [L.PKT_MISC] = {[TO_SERVER] = true, [FROM_SERVER] = true},
    [L.PKT_QUIT] = {[TO_SERVER] = true, [FROM_SERVER] = true},
    [L.PKT_SHUTDOWN] = {[FROM_SERVER] = true},
    [L.PKT_WAD] = {[TO_SERVER] = true, [FROM_SERVER] = true},
    [L.PKT_BACKOFF] = {[FROM_SERVER] = true},
}

local proto = Proto("lumdra", "lumdra_server protocol")

local DIRECTION_NAMES = {
    [TO_SERVER] = "client to server",
    [FROM_SERVER] = "server to client",
}
local CHECKSUM_STATUS = {[0] = "Bad", [1] = "Good", [2] = "Unverified"}
local MODE_NAMES = {[0] = "default", [1] = "-d", [2] = "-a"}
local WAD_REPLY_KINDS = {[0] = "not available", [1] = "found"}

local f = {
    direction = ProtoField.uint8("lumdra.direction", "Direction", base.DEC, DIRECTION_NAMES),
    checksum = ProtoField.uint8("lumdra.checksum", "Checksum", base.HEX),
    checksum_computed = ProtoField.uint8("lumdra.checksum.computed", "Computed checksum", base.HEX),
    checksum_status = ProtoField.uint8("lumdra.checksum.status", "Checksum status", base.DEC,
                                       CHECKSUM_STATUS),
    type = ProtoField.uint8("lumdra.type", "Type", base.DEC, TYPE_NAMES),
    reserved0 = ProtoField.uint8("lumdra.reserved0", "Reserved", base.HEX),
    reserved1 = ProtoField.uint8("lumdra.reserved1", "Reserved", base.HEX),
    tic = ProtoField.int32("lumdra.tic", "Tic", base.DEC),
    slot = ProtoField.uint8("lumdra.slot", "Sender's slot", base.DEC),

    join_slot = ProtoField.int16("lumdra.join.slot", "Requested slot", base.DEC),

    setup = ProtoField.bytes("lumdra.setup", "Setup record"),
    players = ProtoField.uint8("lumdra.setup.players", "Players", base.DEC),
    your_player = ProtoField.uint8("lumdra.setup.your_player", "Your player (slot)", base.DEC),
    skill = ProtoField.uint8("lumdra.setup.skill", "Skill", base.DEC),
    opt_e = ProtoField.uint8("lumdra.setup.opt_e", "e value", base.DEC),
    opt_l = ProtoField.uint8("lumdra.setup.opt_l", "l value", base.DEC),
    mode = ProtoField.uint8("lumdra.setup.mode", "Mode", base.DEC, MODE_NAMES),
    compatibility_level = ProtoField.uint8("lumdra.setup.compatibility_level",
                                           "Compatibility level", base.DEC),
    opt_t = ProtoField.uint8("lumdra.setup.opt_t", "t value", base.DEC),
    extra_tics = ProtoField.uint8("lumdra.setup.extra_tics", "Extra tics", base.DEC),
    game_options = ProtoField.bytes("lumdra.setup.game_options", "Game options"),
    option = ProtoField.uint8("lumdra.setup.option", "Option byte", base.DEC),
    flag_r = ProtoField.uint8("lumdra.setup.flag_r", "Flag -r (option 6)", base.DEC),
    flag_f = ProtoField.uint8("lumdra.setup.flag_f", "Flag -f (option 7)", base.DEC),
    flag_n = ProtoField.uint8("lumdra.setup.flag_n", "Flag -n (option 8)", base.DEC),
    start_time = ProtoField.absolute_time("lumdra.setup.start_time",
                                          "Start time (options 10..13)", base.UTC),
    wad_count = ProtoField.uint8("lumdra.setup.wad_count", "Wad count", base.DEC),
    wad_name = ProtoField.string("lumdra.setup.wad_name", "Wad name"),
    padding = ProtoField.bytes("lumdra.padding", "Padding"),

    tics_count = ProtoField.uint8("lumdra.tics.count", "Commands", base.DEC),
    command_tic = ProtoField.int32("lumdra.command.tic", "Tic", base.DEC),
    command = ProtoField.bytes("lumdra.command", "Command"),

    server_tics_count = ProtoField.uint8("lumdra.server_tics.count", "Tics", base.DEC),
    group = ProtoField.bytes("lumdra.group", "Tic group"),
    group_tic = ProtoField.int32("lumdra.group.tic", "Tic", base.DEC),
    group_count = ProtoField.uint8("lumdra.group.count", "Entries", base.DEC),
    entry_slot = ProtoField.uint8("lumdra.entry.slot", "Slot", base.DEC),

    misc_length = ProtoField.uint32("lumdra.misc.length", "Body length", base.DEC),
    misc_body = ProtoField.bytes("lumdra.misc.body", "Body"),

    wad_slot = ProtoField.uint8("lumdra.wad.slot", "Slot (must be free)", base.DEC),
    wad_reply = ProtoField.uint8("lumdra.wad.reply", "Reply", base.DEC, WAD_REPLY_KINDS),
    wad_name2 = ProtoField.string("lumdra.wad.name", "Wad name"),
    wad_url = ProtoField.string("lumdra.wad.url", "URL"),
    wad_empty = ProtoField.uint8("lumdra.wad.empty", "Empty name (not available)", base.DEC),

    trailing = ProtoField.bytes("lumdra.trailing", "Trailing bytes"),
}
proto.fields = {
    f.direction, f.checksum, f.checksum_computed, f.checksum_status, f.type, f.reserved0,
    f.reserved1, f.tic, f.slot, f.join_slot, f.setup, f.players, f.your_player, f.skill,
    f.opt_e, f.opt_l, f.mode, f.compatibility_level, f.opt_t, f.extra_tics, f.game_options,
    f.option, f.flag_r, f.flag_f, f.flag_n, f.start_time, f.wad_count, f.wad_name, f.padding,
    f.tics_count, f.command_tic, f.command, f.server_tics_count, f.group, f.group_tic,
    f.group_count, f.entry_slot, f.misc_length, f.misc_body, f.wad_slot, f.wad_reply,
    f.wad_name2, f.wad_url, f.wad_empty, f.trailing,
}

-- Expert items, one row each: key, abbreviation, text, group, severity.
local EXPERT_ROWS = {
    {"checksum_bad", "lumdra.checksum_bad", "Wrong checksum: the server drops it",
     "CHECKSUM", "ERROR"},
    {"short", "lumdra.short", "Truncated packet", "MALFORMED", "ERROR"},
    {"count_too_big", "lumdra.count_too_big", "Count claims more than the datagram holds",
     "MALFORMED", "ERROR"},
    {"unterminated", "lumdra.unterminated", "Name without its zero byte", "MALFORMED", "ERROR"},
    {"unknown_type", "lumdra.unknown_type", "Unknown packet type", "MALFORMED", "ERROR"},
    {"too_long", "lumdra.too_long", "Longer than the largest packet", "MALFORMED", "ERROR"},
    {"bad_value", "lumdra.bad_value", "Value out of range", "MALFORMED", "ERROR"},
    {"wrong_direction", "lumdra.wrong_direction", "This type never travels this way",
     "PROTOCOL", "WARN"},
    {"bad_slot", "lumdra.bad_slot", "Slot outside 0..3: the server ignores it",
     "PROTOCOL", "WARN"},
    {"trailing", "lumdra.trailing_bytes", "Bytes after the end of the body", "PROTOCOL", "WARN"},
    {"reserved", "lumdra.reserved_not_zero", "Reserved byte is not 0", "PROTOCOL", "NOTE"},
    {"direction_unknown", "lumdra.direction_unknown",
     "Both ports are the server's port: direction guessed", "PROTOCOL", "NOTE"},
    {"cut", "lumdra.cut_by_capture", "Cut short by the capture's snapshot length",
     "UNDECODED", "NOTE"},
}
local e = {}
local expert_list = {}
for _, row in ipairs(EXPERT_ROWS) do
    local key, abbrev, text, group, severity = table.unpack(row)
    e[key] = ProtoExpert.new(abbrev, text, expert.group[group], expert.severity[severity])
    expert_list[#expert_list + 1] = e[key]
end
proto.experts = expert_list

local DEFAULT_PORT = 5030
proto.prefs.port = Pref.uint("Server UDP port", DEFAULT_PORT,
                             "The port the server listens on (the default is 5030)")

-- ---- Helpers: nothing below reads a byte without checking it is there ----

-- Expert items that make a packet malformed, as the Info column says.
local MALFORMING = {
    [e.short] = true, [e.count_too_big] = true, [e.unterminated] = true,
    [e.unknown_type] = true, [e.too_long] = true, [e.bad_value] = true,
}
-- What the current packet has been flagged with (one packet at a time).
local flagged = {malformed = false}

-- Adds the expert item `expert` to `item`, with `text` when given.
local function flag(item, expert, text)
    if text ~= nil then
        item:add_proto_expert_info(expert, text)
    else
        item:add_proto_expert_info(expert)
    end
    if MALFORMING[expert] then flagged.malformed = true end
end

-- Bytes [offset, offset + width) are inside the captured data.
local function has(tvb, offset, width)
    return offset >= 0 and width >= 0 and offset + width <= tvb:len()
end

local function u8(tvb, offset) return tvb:range(offset, 1):uint() end

-- Adds `field` over [offset, offset + width) when the bytes are there; else
-- flags the packet as truncated and returns nil.
local function add_field(tree, field, tvb, offset, width, what, little_endian)
    if not has(tvb, offset, width) then
        flag(tree, e.short, string.format(
            "Truncated: %s needs bytes %d..%d, the datagram has %d", what, offset,
            offset + width - 1, tvb:len()))
        return nil
    end
    if little_endian then return tree:add_le(field, tvb:range(offset, width)) end
    return tree:add(field, tvb:range(offset, width))
end

-- Flags bytes after `finish` as trailing.
local function check_trailing(tree, tvb, finish)
    if tvb:len() > finish then
        local item = tree:add(f.trailing, tvb:range(finish, tvb:len() - finish))
        flag(item, e.trailing, string.format(
            "%d byte(s) after the end of the body at offset %d", tvb:len() - finish, finish))
    end
end

-- The offset of the first zero byte at or after `offset`, or nil.
local function find_zero(tvb, offset)
    local length = tvb:len()
    if offset >= length then return nil end
    local bytes = tvb:raw(offset, length - offset)
    local at = string.find(bytes, "\0", 1, true)
    if at == nil then return nil end
    return offset + at - 1
end

-- Adds a zero-terminated name at `offset` as `field`. Returns the offset
-- after its zero byte, or nil (flagged) when there is no zero byte.
local function add_name(tree, field, tvb, offset, what)
    if not has(tvb, offset, 1) then
        flag(tree, e.short, string.format(
            "Truncated: %s should start at offset %d, the datagram has %d bytes", what,
            offset, tvb:len()))
        return nil
    end
    local zero = find_zero(tvb, offset)
    if zero == nil then
        local range = tvb:range(offset, tvb:len() - offset)
        local item = tree:add(field, range, range:string())
        flag(item, e.unterminated, string.format(
            "%s runs to the end of the datagram without its zero byte",
            (what:gsub("^%l", string.upper))))
        return nil
    end
    local range = tvb:range(offset, zero - offset + 1)
    tree:add(field, range, tvb:range(offset, zero - offset + 1):stringz())
    return zero + 1
end

local function add_slot(tree, field, tvb, offset, what)
    local item = add_field(tree, field, tvb, offset, 1, what)
    if item ~= nil and u8(tvb, offset) >= L.kMaxSlots then
        flag(item, e.bad_slot)
    end
    return item
end

-- Sets the tic's label to what the header tic means for this packet.
local function tic_meaning(tic_item, text)
    if tic_item ~= nil then tic_item:append_text(" (" .. text .. ")") end
end

-- ---- Bodies ----

local function dissect_join(tvb, tree, info, tic_item)
    tic_meaning(tic_item, "ignored")
    local item = add_field(tree, f.join_slot, tvb, L.JOIN_SLOT, 2, "the requested slot", true)
    if item ~= nil then
        local r = tvb:range(L.JOIN_SLOT, 2):le_int()
        if r < 0 or r >= L.kMaxSlots then item:append_text(" (any free slot)") end
        info[#info + 1] = "slot " .. r
    end
    check_trailing(tree, tvb, L.kJoinLength)
end

local function dissect_setup(tvb, tree, info)
    local base_offset = L.SETUP_RECORD
    if not has(tvb, base_offset, L.kSetupRecordLength) then
        flag(tree, e.short, string.format(
            "Truncated: the setup record needs bytes %d..%d, the datagram has %d", base_offset,
            base_offset + L.kSetupRecordLength - 1, tvb:len()))
        return
    end
    local rec = tree:add(f.setup, tvb:range(base_offset, L.kSetupRecordLength))
    rec:set_text("Setup record")
    local function at(sr) return base_offset + sr end
    local function byte_field(field, sr) return rec:add(field, tvb:range(at(sr), 1)) end

    byte_field(f.players, L.SR_PLAYERS)
    local you = byte_field(f.your_player, L.SR_YOUR_PLAYER)
    if u8(tvb, at(L.SR_YOUR_PLAYER)) >= L.kMaxSlots then flag(you, e.bad_slot) end
    local skill = byte_field(f.skill, L.SR_SKILL)
    skill:append_text(string.format(" (-s %d)", (u8(tvb, at(L.SR_SKILL)) + 1) % 256))
    byte_field(f.opt_e, L.SR_OPT_E)
    byte_field(f.opt_l, L.SR_OPT_L)
    byte_field(f.mode, L.SR_MODE)
    byte_field(f.compatibility_level, L.SR_COMPATIBILITY_LEVEL)
    byte_field(f.opt_t, L.SR_OPT_T)
    byte_field(f.extra_tics, L.SR_EXTRA_TICS)

    local options = rec:add(f.game_options, tvb:range(at(L.SR_GAME_OPTIONS), L.kGameOptionCount))
    options:set_text(string.format("Game options (%d bytes)", L.kGameOptionCount))
    for i = 0, L.kGameOptionCount - 1 do
        local offset = at(L.SR_GAME_OPTIONS) + i
        local range = tvb:range(offset, 1)
        local label
        if i == L.OPTION_FLAG_R then
            options:add(f.flag_r, range)
        elseif i == L.OPTION_FLAG_F then
            options:add(f.flag_f, range)
        elseif i == L.OPTION_FLAG_N then
            options:add(f.flag_n, range)
        elseif i >= L.OPTION_TIMESTAMP and i < L.OPTION_TIMESTAMP + TIMESTAMP_LENGTH then
            if i == L.OPTION_TIMESTAMP then
                local stamp = tvb:range(offset, TIMESTAMP_LENGTH)
                options:add(f.start_time, stamp, NSTime.new(stamp:uint(), 0))
            end
        else
            local item = options:add(f.option, range)
            label = OPTION_KEYS[i]
            item:set_text(string.format("Option %d%s: %d", i,
                                        label and (" (" .. label .. ")") or "", range:uint()))
        end
    end

    byte_field(f.wad_count, L.SR_WAD_COUNT)
    local count = u8(tvb, at(L.SR_WAD_COUNT))
    info[#info + 1] = string.format("player %d of %d, %d wad(s)", u8(tvb, at(L.SR_YOUR_PLAYER)),
                                    u8(tvb, at(L.SR_PLAYERS)), count)

    -- The names start on the record's last byte.
    local offset = L.SETUP_WAD_NAMES
    for i = 1, count do
        local after = add_name(tree, f.wad_name, tvb, offset, string.format("wad name %d", i))
        if after == nil then return end
        offset = after
    end
    if count == 0 then
        -- Byte 82 is the empty list's zero byte, part of the record.
        offset = L.kSetupMinLength
    else
        -- One byte follows the last name's zero byte.
        if not has(tvb, offset, 1) then
            flag(tree, e.short, string.format(
                "Truncated: the byte after the last wad name (offset %d) is missing", offset))
            return
        end
        tree:add(f.padding, tvb:range(offset, 1))
        offset = offset + 1
    end
    check_trailing(tree, tvb, offset)
end

local function dissect_go(tvb, tree, info, direction, tic_item)
    if direction == FROM_SERVER then
        tic_meaning(tic_item, "the game starts at tic 0")
        info[#info + 1] = "start"
        check_trailing(tree, tvb, L.kHeaderLength)
        return
    end
    tic_meaning(tic_item, "ignored")
    if add_slot(tree, f.slot, tvb, L.GO_SLOT, "the sender's slot") ~= nil then
        info[#info + 1] = "ready, slot " .. u8(tvb, L.GO_SLOT)
    end
    check_trailing(tree, tvb, L.kGoLength)
end

local function dissect_client_tics(tvb, tree, info, tic, tic_item)
    tic_meaning(tic_item, "the first command's tic")
    if add_field(tree, f.tics_count, tvb, L.CLIENT_TICS_COUNT, 1, "the command count") == nil then
        return
    end
    local n = u8(tvb, L.CLIENT_TICS_COUNT)
    if add_slot(tree, f.slot, tvb, L.CLIENT_TICS_SLOT, "the sender's slot") == nil then return end
    info[#info + 1] = string.format("slot %d, %d command(s) from tic %d",
                                    u8(tvb, L.CLIENT_TICS_SLOT), n, tic)
    local offset = L.CLIENT_TICS_COMMANDS
    local held = math.floor(math.max(0, tvb:len() - offset) / L.kTicCommandLength)
    if held < n then
        flag(tree, e.count_too_big, string.format(
            "%d commands claimed, the datagram holds %d", n, held))
    end
    for k = 0, math.min(n, held) - 1 do
        local range = tvb:range(offset, L.kTicCommandLength)
        local sub = tree:add(f.command, range)
        sub:set_text(string.format("Tic %d: %s", tic + k, tostring(range:bytes()):lower()))
        sub:add(f.command_tic, tic + k):set_generated()
        offset = offset + L.kTicCommandLength
    end
    if held >= n then check_trailing(tree, tvb, offset) end
end

local function dissect_server_tics(tvb, tree, info, first, tic_item)
    tic_meaning(tic_item, "the first tic carried")
    local count_item = add_field(tree, f.server_tics_count, tvb, L.SERVER_TICS_COUNT, 1,
                                 "the tic count")
    if count_item == nil then return end
    local count = u8(tvb, L.SERVER_TICS_COUNT)
    if count < 1 or count > L.kMaxTicsPerPacket then
        flag(count_item, e.bad_value, string.format(
            "A packet carries 1 to %d tics, not %d", L.kMaxTicsPerPacket, count))
    end
    info[#info + 1] = string.format("tics %d..%d", first, first + count - 1)
    local offset = L.SERVER_TICS_GROUPS
    for t = 0, count - 1 do
        if not has(tvb, offset, 1) then
            flag(tree, e.count_too_big, string.format(
                "%d tics claimed, the datagram holds %d", count, t))
            return
        end
        local k = u8(tvb, offset)
        local whole = 1 + k * L.kServerTicsEntryLength
        local fits = has(tvb, offset, whole)
        local width = fits and whole or (tvb:len() - offset)
        local group = tree:add(f.group, tvb:range(offset, width))
        group:set_text(string.format("Tic %d: %d entr%s", first + t, k, k == 1 and "y" or "ies"))
        group:add(f.group_tic, first + t):set_generated()
        local count_field = group:add(f.group_count, tvb:range(offset, 1))
        if k > L.kMaxSlots then
            flag(count_field, e.bad_value, string.format(
                "A group holds at most %d entries, not %d", L.kMaxSlots, k))
        end
        offset = offset + 1
        local previous = -1
        for j = 1, k do
            if not has(tvb, offset, L.kServerTicsEntryLength) then
                flag(group, e.count_too_big, string.format(
                    "%d entries claimed for tic %d, the datagram holds %d", k, first + t, j - 1))
                return
            end
            local slot = u8(tvb, offset)
            local command = tvb:range(offset + 1, L.kTicCommandLength)
            local entry = group:add(f.entry_slot, tvb:range(offset, 1))
            entry:set_text(string.format("Slot %d: %s", slot, tostring(command:bytes()):lower()))
            if slot >= L.kMaxSlots then
                flag(entry, e.bad_slot)
            elseif slot <= previous then
                flag(entry, e.bad_value, "Entries stand in ascending slot order")
            end
            previous = slot
            entry:add(f.command, command)
            offset = offset + L.kServerTicsEntryLength
        end
    end
    check_trailing(tree, tvb, offset)
end

local function dissect_resend(tvb, tree, info, direction, tic, tic_item)
    if direction == FROM_SERVER then
        tic_meaning(tic_item, "the next tic the server expects: send from here")
        info[#info + 1] = "send from tic " .. tic
        check_trailing(tree, tvb, L.kHeaderLength)
        return
    end
    tic_meaning(tic_item, "resend from this tic")
    if add_slot(tree, f.slot, tvb, L.RESEND_SLOT, "the sender's slot") ~= nil then
        info[#info + 1] = string.format("slot %d wants tics from %d", u8(tvb, L.RESEND_SLOT), tic)
    end
    check_trailing(tree, tvb, L.kResendLength)
end

local function dissect_misc(tvb, tree, info, direction, tic_item)
    tic_meaning(tic_item, "opaque")
    if direction == FROM_SERVER then info[#info + 1] = "relayed" end
    local body_length = math.max(0, tvb:len() - L.kHeaderLength)
    tree:add(f.misc_length, body_length):set_generated()
    if body_length > 0 then
        tree:add(f.misc_body, tvb:range(L.kHeaderLength, body_length))
    end
    if add_slot(tree, f.slot, tvb, L.MISC_SLOT, "the sender's slot") ~= nil then
        info[#info + 1] = string.format("slot %d, %d byte(s)", u8(tvb, L.MISC_SLOT), body_length)
    end
end

local function dissect_quit(tvb, tree, info, direction, tic, tic_item)
    tic_meaning(tic_item, "the tic the player leaves at")
    if direction == FROM_SERVER then info[#info + 1] = "relayed" end
    if add_slot(tree, f.slot, tvb, L.QUIT_SLOT, "the sender's slot") ~= nil then
        info[#info + 1] = string.format("slot %d leaves at tic %d", u8(tvb, L.QUIT_SLOT), tic)
    end
    check_trailing(tree, tvb, L.kQuitLength)
end

local function dissect_wad(tvb, tree, info, direction, tic_item)
    if direction == FROM_SERVER then
        if tvb:len() == L.kWadEmptyReplyLength then
            -- The request's first bytes sent back, byte 8 set to 0.
            tic_meaning(tic_item, "copied from the request")
            tree:add(f.wad_reply, 0):set_generated()
            local item = tree:add(f.wad_empty, tvb:range(L.WAD_REPLY_NAME, 1))
            if u8(tvb, L.WAD_REPLY_NAME) ~= 0 then
                flag(item, e.bad_value, "The empty reply's byte 8 is 0")
            end
            info[#info + 1] = "not available"
            return
        end
        tic_meaning(tic_item, "0")
        tree:add(f.wad_reply, 1):set_generated()
        local after = add_name(tree, f.wad_name2, tvb, L.WAD_REPLY_NAME, "the wad name")
        if after == nil then return end
        local finish = add_name(tree, f.wad_url, tvb, after, "the URL")
        if finish == nil then return end
        info[#info + 1] = string.format(
            "%s at %s", tvb:range(L.WAD_REPLY_NAME, after - L.WAD_REPLY_NAME):stringz(),
            tvb:range(after, finish - after):stringz())
        check_trailing(tree, tvb, finish)
        return
    end
    tic_meaning(tic_item, "copied into an empty reply")
    if add_field(tree, f.wad_slot, tvb, L.WAD_SLOT, 1, "the slot") == nil then return end
    local finish = add_name(tree, f.wad_name2, tvb, L.WAD_REQUEST_NAME, "the wad name")
    if finish == nil then return end
    local name = tvb:range(L.WAD_REQUEST_NAME, finish - L.WAD_REQUEST_NAME):stringz()
    info[#info + 1] = "request for " .. name
    check_trailing(tree, tvb, finish)
end

local function dissect_header_only(tvb, tree, tic_item, meaning)
    tic_meaning(tic_item, meaning)
    check_trailing(tree, tvb, L.kHeaderLength)
end

-- ---- The packet ----

local function direction_of(pinfo)
    local server_port = pinfo.match_uint
    if server_port ~= pinfo.src_port and server_port ~= pinfo.dst_port then
        server_port = proto.prefs.port
    end
    if pinfo.src_port == server_port and pinfo.dst_port == server_port then
        return UNKNOWN_DIRECTION
    end
    if pinfo.src_port == server_port then return FROM_SERVER end
    return TO_SERVER
end

-- With both ports the server's, take the way that fits the type and length:
-- the server's PKT_GO and PKT_RESEND are header only.
local function guess_direction(ptype, length)
    local ways = ptype ~= nil and TRAVELS[ptype] or nil
    -- The server sends only known types.
    if ways == nil then return TO_SERVER end
    if not ways[TO_SERVER] then return FROM_SERVER end
    if not ways[FROM_SERVER] then return TO_SERVER end
    if (ptype == L.PKT_GO or ptype == L.PKT_RESEND) and length == L.kHeaderLength then
        return FROM_SERVER
    end
    return TO_SERVER
end

function proto.dissector(tvb, pinfo, root)
    local length = tvb:len()
    if length == 0 then return 0 end
    pinfo.cols.protocol = "LUMDRA"
    flagged.malformed = false
    local tree = root:add(proto, tvb:range(0, length))

    local direction = direction_of(pinfo)
    local guessed = direction == UNKNOWN_DIRECTION
    if guessed then
        local ptype = has(tvb, L.OFS_TYPE, 1) and u8(tvb, L.OFS_TYPE) or nil
        direction = guess_direction(ptype, length)
    end
    local dir_item = tree:add(f.direction, direction)
    dir_item:set_generated()
    if guessed then
        dir_item:append_text(" (guessed from the type: both ports are the server's)")
        flag(dir_item, e.direction_unknown)
    end

    local info = {}
    local arrow = direction == FROM_SERVER and "S->C" or "C->S"
    if guessed then arrow = arrow .. "?" end

    if tvb:reported_len() > length then
        flag(tree, e.cut, string.format(
            "%d of %d bytes captured: the checksum cannot be verified", length,
            tvb:reported_len()))
    end
    if tvb:reported_len() > L.kMaxPacketLength then
        flag(tree, e.too_long, string.format(
            "%d bytes: the server reads at most %d", tvb:reported_len(), L.kMaxPacketLength))
    end

    -- Checksum: the sum of bytes 1..end, modulo 256.
    local stored = u8(tvb, L.OFS_CHECKSUM)
    local sum = 0
    if length > 1 then
        local bytes = tvb:raw(1, length - 1)
        for i = 1, #bytes do sum = (sum + string.byte(bytes, i)) % 256 end
    end
    local checksum = tree:add(f.checksum, tvb:range(L.OFS_CHECKSUM, 1))
    local status
    if tvb:reported_len() > length then
        status = 2
    elseif sum == stored then
        status = 1
    else
        status = 0
    end
    checksum:add(f.checksum_computed, sum):set_generated()
    checksum:add(f.checksum_status, status):set_generated()
    if status == 0 then
        checksum:append_text(string.format(" [wrong, should be 0x%02x]", sum))
        flag(checksum, e.checksum_bad, string.format(
            "Wrong checksum 0x%02x, the bytes sum to 0x%02x: the server drops it", stored, sum))
    elseif status == 1 then
        checksum:append_text(" [correct]")
    end

    if not has(tvb, L.OFS_TYPE, 1) then
        flag(tree, e.short, string.format(
            "Truncated: %d byte(s), shorter than the %d-byte header", length, L.kHeaderLength))
        pinfo.cols.info = arrow .. " truncated (" .. length .. " byte) [MALFORMED]"
        return length
    end
    local ptype = u8(tvb, L.OFS_TYPE)
    local name = TYPE_NAMES[ptype] or string.format("type %d", ptype)
    local type_item = tree:add(f.type, tvb:range(L.OFS_TYPE, 1))
    tree:append_text(string.format(", %s, %s", DIRECTION_NAMES[direction], name))

    local function finish_info()
        local text = arrow .. " " .. name
        if #info > 0 then text = text .. ": " .. table.concat(info, ", ") end
        if flagged.malformed then text = text .. " [MALFORMED]" end
        if status == 0 then text = text .. " [BAD CHECKSUM]" end
        pinfo.cols.info = text
    end

    if TYPE_NAMES[ptype] == nil then
        flag(type_item, e.unknown_type, string.format(
            "Unknown packet type %d: the server reports it and ignores it", ptype))
    elseif not TRAVELS[ptype][direction] then
        flag(type_item, e.wrong_direction, string.format(
            "%s only travels %s", name,
            DIRECTION_NAMES[TRAVELS[ptype][TO_SERVER] and TO_SERVER or FROM_SERVER]))
    end

    for _, field in ipairs({{f.reserved0, L.OFS_RESERVED0}, {f.reserved1, L.OFS_RESERVED1}}) do
        if has(tvb, field[2], 1) then
            local item = tree:add(field[1], tvb:range(field[2], 1))
            if u8(tvb, field[2]) ~= 0 then flag(item, e.reserved) end
        end
    end
    if not has(tvb, L.OFS_TIC, 4) then
        flag(tree, e.short, string.format(
            "Truncated: %d byte(s), shorter than the %d-byte header", length, L.kHeaderLength))
        info[#info + 1] = "truncated"
        finish_info()
        return length
    end
    local tic_item = tree:add_le(f.tic, tvb:range(L.OFS_TIC, 4))
    local tic = tvb:range(L.OFS_TIC, 4):le_int()

    if ptype == L.PKT_JOIN then
        dissect_join(tvb, tree, info, tic_item)
    elseif ptype == L.PKT_SETUP then
        dissect_setup(tvb, tree, info)
    elseif ptype == L.PKT_GO then
        dissect_go(tvb, tree, info, direction, tic_item)
    elseif ptype == L.PKT_CLIENT_TICS then
        dissect_client_tics(tvb, tree, info, tic, tic_item)
    elseif ptype == L.PKT_SERVER_TICS then
        dissect_server_tics(tvb, tree, info, tic, tic_item)
    elseif ptype == L.PKT_RESEND then
        dissect_resend(tvb, tree, info, direction, tic, tic_item)
    elseif ptype == L.PKT_MISC then
        dissect_misc(tvb, tree, info, direction, tic_item)
    elseif ptype == L.PKT_QUIT then
        dissect_quit(tvb, tree, info, direction, tic, tic_item)
    elseif ptype == L.PKT_SHUTDOWN then
        dissect_header_only(tvb, tree, tic_item, "0")
        info[#info + 1] = "the server is going down"
    elseif ptype == L.PKT_WAD then
        dissect_wad(tvb, tree, info, direction, tic_item)
    elseif ptype == L.PKT_BACKOFF then
        dissect_header_only(tvb, tree, tic_item, "the next tic the server will send you")
        info[#info + 1] = "slow down, next tic " .. tic
    else
        if length > L.kHeaderLength then
            tree:add(f.trailing, tvb:range(L.kHeaderLength, length - L.kHeaderLength))
                :set_text(string.format("Body of an unknown type (%d bytes)",
                                        length - L.kHeaderLength))
        end
    end
    finish_info()
    return length
end

-- ---- Registration ----

local registered_port = nil
local function register_port()
    local udp = DissectorTable.get("udp.port")
    if registered_port ~= nil then udp:remove(registered_port, proto) end
    registered_port = proto.prefs.port
    udp:add(registered_port, proto)
end

function proto.prefs_changed()
    if registered_port ~= proto.prefs.port then register_port() end
end

register_port()
