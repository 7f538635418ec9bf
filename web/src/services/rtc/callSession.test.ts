import { describe, expect, it, vi } from 'vitest'
import { CALL_EVENTS, CallSession, type CallDeps, type CallInfo, type CallPeer } from './callSession'
import type { ConnectionState, IceCandidateInit, SessionDescriptionInit } from './peerConnection'
import { endText, formatCallDuration, iceServersFromSettings, recordOutcome } from './callText'

class FakePeer implements CallPeer {
  connectionState: ConnectionState = 'new'
  remoteDescription: SessionDescriptionInit | null = null
  onicecandidate: CallPeer['onicecandidate'] = null
  onconnectionstatechange: CallPeer['onconnectionstatechange'] = null
  onframe: CallPeer['onframe'] = null
  added: (IceCandidateInit | null)[] = []
  muted: Record<string, boolean> = {}
  closed = false
  log: string[] = []
  constructor(private readonly failStart = false) {}
  ready = () => (this.failStart ? Promise.reject('no microphone') : Promise.resolve())
  createOffer = async () => ({ type: 'offer' as const, sdp: 'offer-sdp' })
  createAnswer = async () => ({ type: 'answer' as const, sdp: 'answer-sdp' })
  setLocalDescription = async (d: SessionDescriptionInit) => void this.log.push(`local ${d.type}`)
  setRemoteDescription = async (d: SessionDescriptionInit) => {
    this.log.push(`remote ${d.type}`)
    this.remoteDescription = d
  }
  addIceCandidate = async (c: IceCandidateInit | null) => void this.added.push(c)
  setMuted = async (kind: 'audio' | 'video', muted: boolean) => void (this.muted[kind] = muted)
  setDevice = async (kind: 'audio' | 'video', id: string) => {
    if (id === 'gone') throw 'no such camera: `gone`'
    this.log.push(`device ${kind} ${id}`)
  }
  close = () => void (this.closed = true)
  state(s: ConnectionState) {
    this.connectionState = s
    this.onconnectionstatechange?.()
  }
}

function world(info: Partial<CallInfo> = {}, options: { failStart?: boolean } = {}) {
  const handlers = new Map<string, (p: unknown) => void>()
  const sent: { type: number; data: Record<string, unknown> }[] = []
  const peers: FakePeer[] = []
  const deps: CallDeps = {
    send: async (frame) => void sent.push(frame),
    listen: async (event, handler) => {
      handlers.set(event, handler)
      return () => handlers.delete(event)
    },
    createPeer: () => {
      const p = new FakePeer(options.failStart)
      peers.push(p)
      return p
    },
    iceServers: async () => [],
    now: () => 1000,
    ringTimeoutMs: 45000,
  }
  const call = new CallSession(
    { roomId: '20001', selfUid: '10001', remoteUid: '10002', video: true, incoming: false, ...info },
    deps,
  )
  const ended: string[] = []
  call.onEnded = (r) => ended.push(r)
  const push = async (event: string, payload: Record<string, unknown>) => {
    handlers.get(event)?.({ roomId: '20001', ...payload })
    await new Promise((r) => setTimeout(r, 0))
  }
  return { call, sent, peers, handlers, push, ended }
}

describe('an outgoing call', () => {
  it('asks, offers once answered, trades candidates and hangs up with the right answer', async () => {
    const w = world()
    await w.call.start()
    expect([...w.handlers.keys()].sort()).toEqual([...CALL_EVENTS].sort())
    expect(w.sent).toEqual([{ type: 5, data: { roomId: '20001', targetUid: '10002', isVideo: true } }])
    const peer = w.peers[0]!

    // A candidate that outruns the answer waits for it.
    await w.push('ws-webrtc-signal', { signalType: 'candidate', signal: JSON.stringify({ candidate: 'c1', sdpMLineIndex: 0 }), senderUid: '10002' })
    await w.push('ws-call-accepted', {})
    expect(w.call.state.phase).toBe('connecting')
    expect(w.sent[1]).toEqual({
      type: 14,
      data: { callerUid: '10001', roomId: '20001', signal: JSON.stringify({ type: 'offer', sdp: 'offer-sdp' }), signalType: 'offer', targetUid: '10002', video: true },
    })
    expect(peer.added).toEqual([])
    await w.push('ws-webrtc-signal', { signalType: 'answer', signal: JSON.stringify({ type: 'answer', sdp: 'a' }), senderUid: '10002' })
    expect(peer.log).toEqual(['local offer', 'remote answer'])
    expect(peer.added).toEqual([{ candidate: 'c1', sdpMLineIndex: 0 }])

    peer.onicecandidate?.({ candidate: { candidate: 'mine', sdpMLineIndex: 0, sdpMid: '0' } })
    peer.onicecandidate?.({ candidate: null })
    await new Promise((r) => setTimeout(r, 0))
    expect(w.sent.filter((f) => f.data.signalType === 'candidate')).toEqual([
      {
        type: 14,
        data: { callerUid: '10001', roomId: '20001', signal: JSON.stringify({ candidate: 'mine', sdpMLineIndex: 0, sdpMid: '0' }), signalType: 'candidate', targetUid: '10002', mediaType: 'VideoSignal' },
      },
    ])

    peer.state('connected')
    expect(w.call.state).toMatchObject({ phase: 'active', connectedAt: 1000 })

    await w.call.toggleMute()
    await w.call.toggleCamera()
    expect(peer.muted).toEqual({ audio: true, video: true })
    await w.call.switchDevice('video', 'gone')
    expect(w.call.state.error).toBe('no such camera: `gone`')
    await w.call.switchDevice('audio', 'usb-mic')
    expect(w.call.state.error).toBeNull()
    expect(peer.log.at(-1)).toBe('device audio usb-mic')

    await w.call.hangUp()
    expect(w.sent.at(-1)).toEqual({ type: 6, data: { callerUid: '10001', roomId: '20001', accepted: 2 } })
    expect(w.ended).toEqual(['hungup'])
    expect(peer.closed).toBe(true)
    expect(w.handlers.size).toBe(0)
  })

  it.each([
    ['ws-call-rejected', 'rejected'],
    ['ws-cancel', 'cancelled'],
    ['ws-timeout', 'timeout'],
    ['ws-dropped', 'dropped'],
    ['ws-room-closed', 'closed'],
  ])('%s ends the call (%s) and releases the media', async (event, reason) => {
    const w = world()
    await w.call.start()
    await w.push(event, {})
    expect(w.ended).toEqual([reason])
    expect(w.peers[0]!.closed).toBe(true)
    await w.push(event, {})
    expect(w.ended).toEqual([reason])
  })

  it("ignores other rooms' events and signals from anyone but the peer", async () => {
    const w = world()
    await w.call.start()
    w.handlers.get('ws-call-rejected')?.({ roomId: '20002' })
    await w.push('ws-call-accepted', {})
    await w.push('ws-webrtc-signal', { signalType: 'answer', signal: JSON.stringify({ type: 'answer', sdp: 'x' }), senderUid: '10003' })
    await w.push('ws-webrtc-signal', { signalType: 'answer', signal: 'not json', senderUid: '10002' })
    expect(w.ended).toEqual([])
    expect(w.peers[0]!.log).toEqual(['local offer'])
  })

  it('cancels while ringing, and gives up by itself when nobody answers', async () => {
    const w = world()
    await w.call.start()
    await w.call.hangUp()
    expect(w.sent.at(-1)!.data.accepted).toBe(3)
    expect(w.ended).toEqual(['cancelled'])

    vi.useFakeTimers()
    try {
      const late = world()
      await late.call.start()
      await vi.advanceTimersByTimeAsync(45000)
      expect(late.sent.at(-1)).toEqual({ type: 6, data: { callerUid: '10001', roomId: '20001', accepted: -1 } })
      expect(late.ended).toEqual(['timeout'])
    } finally {
      vi.useRealTimers()
    }
  })

  it('a microphone that cannot start ends the call as failed', async () => {
    const w = world({}, { failStart: true })
    await w.call.start()
    expect(w.ended).toEqual(['failed'])
    expect(w.call.state.error).toBe('no microphone')
    expect(w.sent.some((f) => f.type === 5)).toBe(false)
  })
})

describe('an incoming call', () => {
  it('rings without media, then answers and replies to the offer', async () => {
    const w = world({ incoming: true })
    await w.call.start()
    expect(w.peers).toEqual([])
    expect(w.sent).toEqual([])
    await w.call.accept()
    expect(w.sent).toEqual([{ type: 6, data: { callerUid: '10002', roomId: '20001', accepted: 1 } }])
    await w.push('ws-webrtc-signal', { signalType: 'offer', signal: JSON.stringify({ type: 'offer', sdp: 'o' }), senderUid: '10002' })
    const peer = w.peers[0]!
    expect(peer.log).toEqual(['remote offer', 'local answer'])
    expect(w.sent.at(-1)!.data).toMatchObject({ callerUid: '10002', signalType: 'answer', targetUid: '10002' })
  })

  it('refuses while ringing; a lost connection ends the call after a grace time', async () => {
    const refused = world({ incoming: true })
    await refused.call.start()
    await refused.call.hangUp()
    expect(refused.sent).toEqual([{ type: 6, data: { callerUid: '10002', roomId: '20001', accepted: 0 } }])
    expect(refused.ended).toEqual(['rejected'])

    vi.useFakeTimers()
    try {
      const w = world({ incoming: true })
      await w.call.start()
      await w.call.accept()
      const peer = w.peers[0]!
      peer.state('connected')
      peer.state('disconnected')
      await vi.advanceTimersByTimeAsync(5000)
      peer.state('connected')
      await vi.advanceTimersByTimeAsync(10000)
      expect(w.ended).toEqual([])
      peer.state('disconnected')
      await vi.advanceTimersByTimeAsync(10000)
      expect(w.ended).toEqual(['failed'])
      expect(w.sent.at(-1)!.data.accepted).toBe(2)
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('call texts', () => {
  it.each([
    [0, '00:00'],
    [59_999, '00:59'],
    [61_000, '01:01'],
    [3_725_000, '1:02:05'],
  ])('%d ms shows as %s', (ms, text) => expect(formatCallDuration(ms)).toBe(text))

  it('tells each side how the call ended', () => {
    expect(endText('rejected', false)).toBe('rtc.end.refused')
    expect(endText('rejected', true)).toBe('rtc.end.youRefused')
    expect(endText('timeout', false)).toBe('rtc.end.noAnswer')
    expect(endText('timeout', true)).toBe('rtc.end.missed')
    expect(recordOutcome('completed')).toBeNull()
    expect(recordOutcome('timeout')).toBe('chat.message.callMissed')
  })

  it.each([
    [null, []],
    [{ ice_server: null }, []],
    [{ ice_server: { urls: 'stun:x' } }, []],
    [{ ice_server: { urls: ['stun:a', 7, ''], username: 'u', credential: 'c' } }, [{ urls: ['stun:a'], username: 'u', credential: 'c' }]],
  ])('ICE servers from the settings %j', (settings, servers) => expect(iceServersFromSettings(settings)).toEqual(servers))
})
