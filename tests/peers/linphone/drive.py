#!/usr/bin/env python3
"""Drives one linphone-daemon for peer.sh (run peer.sh, not this).

Registers, then answers calls (--answer) or places one (--call URI). Into each call it plays --tone: without a
sound card linphone has no paced source and would send no RTP. Prints READY once registered and, last,
"RESULT ok|failed WHY rx=.. tx=.. enc=.."; exits 0 when audio arrived.
The daemon's call-stats command crashes liblinphone 5.1, so media is judged from its log's bandwidth lines.
"""
import argparse
import os
import queue
import re
import subprocess
import sys
import threading
import time

CALL_OVER = ('LinphoneCallEnd', 'LinphoneCallError', 'LinphoneCallReleased')
PROMPT = 'daemon-linphone>'


def arguments():
    ap = argparse.ArgumentParser(description=__doc__)
    for name in ('--config', '--log', '--out', '--tone', '--user'):
        ap.add_argument(name, required=True)
    role = ap.add_mutually_exclusive_group(required=True)
    role.add_argument('--answer', action='store_true')
    role.add_argument('--call', metavar='URI')
    ap.add_argument('--seconds', type=float, default=30.0, help='limit of the run from READY')
    ap.add_argument('--hold', type=float, default=5.0, help='caller: seconds in the call before hanging up')
    ap.add_argument('--dtmf', default='', help='caller: RFC 4733 digits sent 1 s into the call')
    ap.add_argument('--calls', type=int, default=1, help='answerer: calls to see ended before stopping')
    return ap.parse_args()


class Daemon:
    """linphone-daemon on pipes. Its output is records of "Key: value" lines; one starting with Status answers
    a command, one starting with Event-type is an event. Events that come while a command waits are kept."""

    def __init__(self, argv, transcript):
        self.transcript = open(transcript, 'a', buffering=1)
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, bufsize=1)
        self.lines = queue.Queue()
        self.pending = None
        self.gone = False
        self.events = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.transcript.write(line)
            self.lines.put(line.rstrip('\n').replace(PROMPT, ''))
        self.lines.put(None)

    def _line(self, timeout):
        if self.gone:
            return None
        if self.pending is not None:
            line, self.pending = self.pending, None
            return line
        try:
            line = self.lines.get(timeout=max(0.005, timeout))
        except queue.Empty:
            return False
        self.gone = line is None
        return line

    def _record(self, timeout):
        """The next record; False when none began in time, None once the daemon is gone."""
        end = time.time() + timeout
        record = None
        while True:
            line = self._line(end - time.time() if record is None else 0.15)
            if line is None or line is False:
                if line is None and record is None:
                    return None
                return record if record is not None else False
            m = re.match(r'^\s*([A-Za-z][\w -]*?):\s?(.*)$', line)
            if not m:
                continue
            key, value = m.groups()
            if key in ('Status', 'Event-type'):
                if record is not None:
                    self.pending = line
                    return record
                record = {}
            elif record is None:
                continue
            record[key] = value

    def command(self, text, timeout=5.0):
        self.transcript.write(f'>>> {text}\n')
        try:
            self.proc.stdin.write(text + '\n')
            self.proc.stdin.flush()
        except OSError:
            return {'Status': 'Error', 'Reason': 'daemon gone'}
        end = time.time() + timeout
        while time.time() < end:
            r = self._record(end - time.time())
            if r is None:
                return {'Status': 'Error', 'Reason': 'daemon gone'}
            if r and 'Event-type' in r:
                self.events.append(r)
            elif r and 'Status' in r:
                return r
        return {'Status': 'Error', 'Reason': 'no answer'}

    def take_events(self, timeout):
        if not self.events:
            r = self._record(timeout)
            if r and 'Event-type' in r:
                self.events.append(r)
            elif r is None:
                time.sleep(min(timeout, 0.2))
        taken, self.events = self.events, []
        return taken

    def quit(self):
        self.command('quit', 2)
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# How long the daemon may take to start and register: long on a busy machine, and none of the run's --seconds,
# which count from READY, as the check that waits for READY does.
START_LIMIT = 180.0


class Peer:
    def __init__(self, a):
        self.a = a
        self.start = time.time()
        self.deadline = self.start + START_LIMIT
        self.ice = {}
        try:
            self.log_from = os.path.getsize(a.log)  # the daemon appends: only this run's part counts
        except OSError:
            self.log_from = 0
        argv = ['linphone-daemon', '--config', a.config, '--log', a.log] + (['--auto-answer'] if a.answer else [])
        self.daemon = Daemon(argv, a.out)

    def say(self, *words):
        print(f'[{self.a.user} {time.time() - self.start:5.1f}s]', *words, flush=True)

    def left(self, limit=None):
        return max(0.01, min(limit or 1e9, self.deadline - time.time()))

    def states(self, timeout):
        """The call states that changed within timeout, as (state, call id); ICE states are noted on the way."""
        out = []
        for e in self.daemon.take_events(timeout):
            if e.get('Event-type') == 'call-stats' and e.get('ICE state'):
                self.ice[e.get('Type', 'Audio')] = e['ICE state']
            elif e.get('Event-type') == 'call-state-changed':
                self.say('event', e.get('Event'), 'id', e.get('Id'))
                out.append((e.get('Event'), e.get('Id')))
        return out

    def media(self):
        try:
            with open(self.a.log, errors='replace') as f:
                f.seek(self.log_from)
                log = f.read()
        except OSError:
            log = ''
        rates = re.findall(r'RTP : \[d=([\d.]+),u=([\d.]+)\]', log)
        encryption = re.findall(r'Negotiated media encryption is (LinphoneMediaEncryption\w+)', log)
        candidates = sorted(set(re.findall(r'a=candidate:\S+ \d+ UDP \d+ (\S+) \d+ typ', log)))
        return {'rx': max([float(d) for d, _ in rates] or [0.0]), 'tx': max([float(u) for _, u in rates] or [0.0]),
                'enc': encryption[-1] if encryption else '?', 'candidates': ','.join(candidates) or '-'}

    def finish(self, ok, why):
        self.daemon.quit()
        m = self.media()
        ice = ' '.join(f'ice[{k}]={v!r}' for k, v in self.ice.items())
        self.say(f"RESULT {'ok' if ok else 'failed'} {why} rx={m['rx']}kbit/s tx={m['tx']}kbit/s enc={m['enc']} "
                 f"{ice} sdp_candidates={m['candidates']}")
        sys.exit(0 if ok else 1)

    def audio_arrived(self):
        return self.media()['rx'] > 8

    def register(self):
        for c in ('audio-codec-disable ALL', 'audio-codec-enable 0', 'audio-codec-enable 8'):
            self.daemon.command(c)
        state = None
        while time.time() < self.deadline and self.daemon.proc.poll() is None:
            state = self.daemon.command('register-status ALL').get('State')
            if state == 'LinphoneRegistrationOk':
                self.say('READY registered')
                self.deadline = time.time() + self.a.seconds
                return
            time.sleep(0.25)
        self.finish(False, f'registration state {state}')

    def call(self):
        a = self.a
        cid = self.daemon.command(f'call {a.call}').get('Id')
        if not cid:
            self.finish(False, f'call to {a.call} refused')
        self.say('calling', a.call, 'id', cid)
        while True:
            if time.time() >= self.deadline:
                self.finish(False, 'no answer in time')
            states = [s for s, _ in self.states(self.left(0.5))]
            if any(s in CALL_OVER for s in states):
                self.finish(False, f'call ended before media ({states[-1]})')
            if 'LinphoneCallStreamsRunning' in states:
                break
        self.daemon.command(f'incall-player-start {a.tone} {cid}')
        hang_up = min(time.time() + a.hold, self.deadline)
        dtmf_at = time.time() + 1.0 if a.dtmf else None
        while time.time() < hang_up:
            if dtmf_at and time.time() >= dtmf_at:
                for digit in a.dtmf:
                    self.daemon.command(f'dtmf {digit}')
                    time.sleep(0.25)
                dtmf_at = None
            if any(s in CALL_OVER for s, _ in self.states(max(0.01, min(0.25, hang_up - time.time())))):
                self.finish(False, 'call ended early')
        status = self.daemon.command(f'call-status {cid}')
        self.daemon.command(f'terminate {cid}')
        end = time.time() + 3
        while time.time() < end and not any(s in CALL_OVER for s, _ in self.states(0.25)):
            pass
        self.finish(self.audio_arrived(), f'call to {a.call} ran {status.get("Duration")} s')

    def answer(self):
        ended = answered = 0
        while time.time() < self.deadline and ended < self.a.calls:
            for state, cid in self.states(self.left(0.5)):
                if state == 'LinphoneCallStreamsRunning':  # also after a re-INVITE, which stops the player
                    answered += 1
                    self.daemon.command(f'incall-player-start {self.a.tone} {cid}')
                elif state in ('LinphoneCallEnd', 'LinphoneCallError'):
                    ended += 1
        if not answered:
            self.finish(False, 'no call answered')
        self.finish(self.audio_arrived(), f'{ended} call(s) ended')


def main():
    peer = Peer(arguments())
    peer.register()
    peer.call() if peer.a.call else peer.answer()


if __name__ == '__main__':
    main()
