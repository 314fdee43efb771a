// Loads the built plemo-ftdi.node into this Node runtime, with the stand-in
// driver library (platform/ftdi/standin.h) answering from a scenario file and
// logging every call it receives.
'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');

const addonPath = path.resolve(
  process.env.PLEMO_FTDI_ADDON || path.join(__dirname, '..', '..', 'build', 'node', 'plemo-ftdi', 'plemo-ftdi.node'));

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'plemo-ftdi-'));
const scenarioFile = path.join(dir, 'scenario');
const logFile = path.join(dir, 'calls');
// The stand-in reads these at every count call.
process.env.FTDI_STANDIN_SCENARIO = scenarioFile;
process.env.FTDI_STANDIN_LOG = logFile;
fs.writeFileSync(scenarioFile, 'count 0 0\n');

const addon = require(addonPath);
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

// Sets the scenario and clears the call log.
function scenario(text) {
  fs.writeFileSync(scenarioFile, text);
  fs.writeFileSync(logFile, '');
}

function calls() {
  return fs.readFileSync(logFile, 'utf8').split('\n').filter((line) => line !== '');
}

const severalDevices = [
  'count 0 4',
  'device type=5 chipid=7 port=3 description=D1 location=4660 serial=S1',
  'device type=4 description=hidden location=9 serial=H',
  'device type=5 open=3 description=Closed location=17 serial=S3',
  'device type=5 chipid=4294967295 port=-1 description=a%22b%5Cc%20d location=4294967295 serial=Q%22%5C',
  '',
].join('\n');

const severalDevicesText =
  '{"NumDevices":"4",\n"devices":[' +
  '{ \n"Device":"0" \n,"ChipID":"7" \n,"PORT":"3" \n,"Description":"D1" \n,"LocationID":"4660" \n,"Serial":"S1" \n}\n' +
  ',{ \n"Device":"1" \n}\n' +
  ',{ \n"Device":"2" \n,"Description":"Closed" \n,"LocationID":"17" \n,"Serial":"S3" \n}\n' +
  ',{ \n"Device":"3" \n,"ChipID":"4294967295" \n,"PORT":"-1" \n,"Description":"a"b\\c d" \n' +
  ',"LocationID":"4294967295" \n,"Serial":"Q"\\" \n}\n' +
  ']}';

const severalDevicesCalls = [
  'count', 'list',
  'open 0', 'chipid 0', 'port 0', 'close 0',
  'open 2',
  'open 3', 'chipid 3', 'port 3', 'close 3',
];

test('the exports carry the class Ftdi and nothing else', () => {
  assert.deepEqual(Object.keys(addon), ['Ftdi']);
  assert.equal(typeof addon.Ftdi, 'function');
  assert.equal(addon.Ftdi.name, 'Ftdi');
});

test('getDevices lists several devices byte for byte, with the driver calls it needs', () => {
  scenario(severalDevices);
  // Arguments to the constructor and the method are ignored.
  const text = new addon.Ftdi('ignored', 1).getDevices({ ignored: true });
  assert.equal(text, severalDevicesText);
  assert.deepEqual(calls(), severalDevicesCalls);
});

test('getDevices gives the short text when the driver cannot count', () => {
  scenario('count 4 3\n');
  const text = new addon.Ftdi().getDevices();
  assert.equal(text, '{"NumDevices":"0",\n}');
  assert.equal(Buffer.byteLength(text), 20);
  assert.deepEqual(calls(), ['count']);
});

test('three calls in a row open and close each type-5 device three times', () => {
  scenario(severalDevices);
  const ftdi = new addon.Ftdi();
  for (let i = 0; i < 3; i++) assert.equal(ftdi.getDevices(), severalDevicesText);
  assert.deepEqual(calls(), [...severalDevicesCalls, ...severalDevicesCalls, ...severalDevicesCalls]);
});

test('Ftdi called without new throws a TypeError', () => {
  assert.throws(() => addon.Ftdi(), TypeError);
});

test('getDevices is neither writable, enumerable nor configurable', () => {
  const descriptor = Object.getOwnPropertyDescriptor(addon.Ftdi.prototype, 'getDevices');
  assert.equal(typeof descriptor.value, 'function');
  assert.equal(descriptor.writable, false);
  assert.equal(descriptor.enumerable, false);
  assert.equal(descriptor.configurable, false);
});

test('the library exports only its registrar', () => {
  const defined = execFileSync('nm', ['-D', '--defined-only', addonPath], { encoding: 'utf8' })
    .split('\n').filter((line) => line !== '')
    .map((line) => line.split(/\s+/).slice(-2).join(' '));
  assert.deepEqual(defined, ['D _register_addon_']);
});
