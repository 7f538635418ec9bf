// One call as the call window runs it: the request or the ringing, the answer, the peer
// connection's signals through the real-time connection, the media controls and the end. The
// camera and microphone start only when the user places or answers the call and stop when it ends.
import type {
  ConnectionState,
  Frame,
  IceCandidateInit,
  IceServer,
  PeerConnectionConfig,
  SessionDescriptionInit,
} from './peerConnection'

/** The real-time message types the call window sends. */
export const WsRequestType = { VIDEO_CALL_REQUEST: 5, VIDEO_CALL_RESPONSE: 6, WEBRTC_SIGNAL: 14 } as const

/** Call answers (`accepted`). */
export const CallAnswer = { TIMEOUT: -1, REJECTED: 0, ACCEPTED: 1, DROPPED: 2, CANCEL: 3 } as const

/** The seven real-time events the call window listens to itself. */
export const CALL_EVENTS = [
  'ws-webrtc-signal',
  'ws-call-accepted',
  'ws-room-closed',
  'ws-dropped',
  'ws-call-rejected',
  'ws-cancel',
  'ws-timeout',
] as const

export type CallPhase = 'ringing' | 'calling' | 'connecting' | 'active' | 'ended'
export type EndReason = 'rejected' | 'cancelled' | 'timeout' | 'dropped' | 'closed' | 'hungup' | 'failed'

export interface CallInfo {
  roomId: string
  selfUid: string
  remoteUid: string
  video: boolean
  incoming: boolean
}

/** What the peer connection offers the call; NativePeerConnection in the program. */
export interface CallPeer {
  connectionState: ConnectionState
  remoteDescription: SessionDescriptionInit | null
  onicecandidate: ((event: { candidate: IceCandidateInit | null }) => void) | null
  onconnectionstatechange: (() => void) | null
  onframe: ((frame: Frame) => void) | null
  ready(): Promise<void>
  createOffer(): Promise<SessionDescriptionInit>
  createAnswer(): Promise<SessionDescriptionInit>
  setLocalDescription(d: SessionDescriptionInit): Promise<void>
  setRemoteDescription(d: SessionDescriptionInit): Promise<void>
  addIceCandidate(c: IceCandidateInit | null): Promise<void>
  setMuted(kind: 'audio' | 'video', muted: boolean): Promise<void>
  setDevice(kind: 'audio' | 'video', deviceId: string): Promise<void>
  close(): void
}

export interface CallDeps {
  send: (data: { type: number; data: Record<string, unknown> }) => Promise<unknown>
  listen: (event: string, handler: (payload: unknown) => void) => Promise<() => void>
  createPeer: (config: PeerConnectionConfig) => CallPeer
  iceServers: () => Promise<IceServer[]>
  now?: () => number
  /** How long an outgoing call waits for an answer before it gives up itself (the server's own
   *  wait normally ends it first). */
  ringTimeoutMs?: number
  /** How long a lost connection may take to come back. */
  reconnectGraceMs?: number
}

export interface CallState {
  phase: CallPhase
  endReason: EndReason | null
  connectedAt: number | null
  muted: boolean
  cameraOff: boolean
  remoteFrame: Frame | null
  localFrame: Frame | null
  error: string | null
}

/** A call's state before anything happened: ringing when it comes in, calling when it goes out. */
export function initialCallState(incoming: boolean): CallState {
  return {
    phase: incoming ? 'ringing' : 'calling',
    endReason: null,
    connectedAt: null,
    muted: false,
    cameraOff: false,
    remoteFrame: null,
    localFrame: null,
    error: null,
  }
}

type Dict = Record<string, unknown>

const str = (v: unknown) => (v === undefined || v === null ? '' : String(v))

export class CallSession {
  readonly state: CallState
  onEnded: ((reason: EndReason) => void) | null = null
  onChange: (() => void) | null = null

  #peer: CallPeer | null = null
  #unlisten: (() => void)[] = []
  #pendingCandidates: IceCandidateInit[] = []
  #ringTimer: ReturnType<typeof setTimeout> | null = null
  #graceTimer: ReturnType<typeof setTimeout> | null = null
  readonly #now: () => number

  constructor(
    readonly info: CallInfo,
    private readonly deps: CallDeps,
    state?: CallState,
  ) {
    this.#now = deps.now ?? Date.now
    this.state = state ?? initialCallState(info.incoming)
  }

  /** The caller of this call, as the signals name it. */
  get callerUid(): string {
    return this.info.incoming ? this.info.remoteUid : this.info.selfUid
  }

  get ended(): boolean {
    return this.state.phase === 'ended'
  }

  /** Listens to the call's events; an outgoing call starts the media and sends its request. */
  async start(): Promise<void> {
    const handlers: Record<(typeof CALL_EVENTS)[number], (p: Dict) => void> = {
      'ws-webrtc-signal': (p) => void this.#onSignal(p),
      'ws-call-accepted': () => void this.#onAccepted(),
      'ws-room-closed': () => this.#end('closed'),
      'ws-dropped': () => this.#end('dropped'),
      'ws-call-rejected': () => this.#end('rejected'),
      'ws-cancel': () => this.#end('cancelled'),
      'ws-timeout': () => this.#end('timeout'),
    }
    for (const event of CALL_EVENTS) {
      const off = await this.deps.listen(event, (payload) => {
        const p = (payload ?? {}) as Dict
        // Each window hears every call event; only its own room's are its own.
        if (str(p.roomId) !== this.info.roomId || this.ended) return
        handlers[event](p)
      })
      if (this.ended) off()
      else this.#unlisten.push(off)
    }
    if (this.info.incoming) return
    if (!(await this.#startMedia())) return
    await this.#send(WsRequestType.VIDEO_CALL_REQUEST, {
      roomId: this.info.roomId,
      targetUid: this.info.remoteUid,
      isVideo: this.info.video,
    })
    this.#ringTimer = setTimeout(() => {
      if (this.state.phase !== 'calling') return
      void this.#answer(CallAnswer.TIMEOUT)
      this.#end('timeout')
    }, this.deps.ringTimeoutMs ?? 45000)
  }

  /** The called party answers: the media start and the caller is told. */
  async accept(): Promise<void> {
    if (this.state.phase !== 'ringing') return
    this.#set({ phase: 'connecting' })
    if (!(await this.#startMedia())) return
    await this.#answer(CallAnswer.ACCEPTED)
  }

  /** Ends the call from this side, with the answer its phase calls for. */
  async hangUp(): Promise<void> {
    const phase = this.state.phase
    if (phase === 'ended') return
    const answer =
      phase === 'ringing' ? CallAnswer.REJECTED : phase === 'calling' ? CallAnswer.CANCEL : CallAnswer.DROPPED
    this.#end(phase === 'ringing' ? 'rejected' : phase === 'calling' ? 'cancelled' : 'hungup')
    await this.#answer(answer)
  }

  async toggleMute(): Promise<void> {
    const muted = !this.state.muted
    this.#set({ muted })
    await this.#peer?.setMuted('audio', muted).catch((e) => this.#set({ muted: !muted, error: String(e) }))
  }

  async toggleCamera(): Promise<void> {
    if (!this.info.video) return
    const cameraOff = !this.state.cameraOff
    this.#set({ cameraOff, ...(cameraOff ? { localFrame: null } : {}) })
    await this.#peer?.setMuted('video', cameraOff).catch((e) => this.#set({ cameraOff: !cameraOff, error: String(e) }))
  }

  /** Another microphone or camera for the running call. */
  async switchDevice(kind: 'audio' | 'video', deviceId: string): Promise<void> {
    try {
      await this.#peer?.setDevice(kind, deviceId)
      this.#set({ error: null })
    } catch (error) {
      this.#set({ error: String(error) })
    }
  }

  /** Stops everything without telling anyone (the window is going away). */
  dispose(): void {
    this.#teardown()
  }

  async #startMedia(): Promise<boolean> {
    let servers: IceServer[] = []
    try {
      servers = await this.deps.iceServers()
    } catch {
      servers = []
    }
    if (this.ended) return false
    const peer = this.deps.createPeer({ iceServers: servers, video: this.info.video })
    this.#peer = peer
    peer.onicecandidate = ({ candidate }) => {
      if (!candidate || this.ended) return
      void this.#signal('candidate', candidate, {
        mediaType: this.info.video ? 'VideoSignal' : 'AudioSignal',
      })
    }
    peer.onconnectionstatechange = () => this.#onConnectionState(peer.connectionState)
    peer.onframe = (frame) => {
      if (this.ended) return
      if (frame.source === 'remote') this.#set({ remoteFrame: frame })
      else if (!this.state.cameraOff) this.#set({ localFrame: frame })
    }
    try {
      await peer.ready()
      return true
    } catch (error) {
      this.#fail(error)
      return false
    }
  }

  async #onAccepted(): Promise<void> {
    if (this.info.incoming || this.state.phase !== 'calling' || !this.#peer) return
    this.#clearRing()
    this.#set({ phase: 'connecting' })
    try {
      const offer = await this.#peer.createOffer()
      await this.#peer.setLocalDescription(offer)
      await this.#signal('offer', offer, { video: this.info.video })
    } catch (error) {
      this.#fail(error)
    }
  }

  async #onSignal(p: Dict): Promise<void> {
    const sender = str(p.senderUid)
    if (sender && sender !== this.info.remoteUid) return
    const peer = this.#peer
    if (!peer) return
    let signal: unknown
    try {
      signal = typeof p.signal === 'string' ? JSON.parse(p.signal) : p.signal
    } catch {
      return
    }
    try {
      switch (str(p.signalType)) {
        case 'offer': {
          if (!this.info.incoming) return
          await peer.setRemoteDescription(signal as SessionDescriptionInit)
          await this.#flushCandidates()
          const answer = await peer.createAnswer()
          await peer.setLocalDescription(answer)
          await this.#signal('answer', answer, { video: this.info.video })
          break
        }
        case 'answer':
          if (this.info.incoming) return
          await peer.setRemoteDescription(signal as SessionDescriptionInit)
          await this.#flushCandidates()
          break
        case 'candidate': {
          const candidate = signal as IceCandidateInit
          if (!candidate || typeof candidate.candidate !== 'string') return
          // Candidates may outrun the description they belong to.
          if (!peer.remoteDescription) this.#pendingCandidates.push(candidate)
          else await peer.addIceCandidate(candidate)
          break
        }
      }
    } catch (error) {
      this.#fail(error)
    }
  }

  async #flushCandidates(): Promise<void> {
    const pending = this.#pendingCandidates
    this.#pendingCandidates = []
    for (const c of pending) await this.#peer?.addIceCandidate(c)
  }

  #onConnectionState(state: ConnectionState): void {
    if (this.ended) return
    if (state === 'connected') {
      this.#clearGrace()
      if (this.state.phase !== 'active') this.#set({ phase: 'active', connectedAt: this.#now() })
    } else if (state === 'failed') {
      this.#fail(new Error('connection failed'))
    } else if (state === 'disconnected') {
      this.#clearGrace()
      this.#graceTimer = setTimeout(() => {
        if (this.#peer?.connectionState !== 'connected') this.#fail(new Error('connection lost'))
      }, this.deps.reconnectGraceMs ?? 10000)
    }
  }

  #fail(error: unknown): void {
    if (this.ended) return
    this.#set({ error: error instanceof Error ? error.message : String(error) })
    const answer = this.state.phase === 'calling' ? CallAnswer.CANCEL : CallAnswer.DROPPED
    this.#end('failed')
    void this.#answer(answer)
  }

  #signal(signalType: 'offer' | 'answer' | 'candidate', signal: unknown, extra: Dict): Promise<void> {
    return this.#send(WsRequestType.WEBRTC_SIGNAL, {
      callerUid: this.callerUid,
      roomId: this.info.roomId,
      signal: JSON.stringify(signal),
      signalType,
      targetUid: this.info.remoteUid,
      ...extra,
    })
  }

  #answer(accepted: number): Promise<void> {
    return this.#send(WsRequestType.VIDEO_CALL_RESPONSE, {
      callerUid: this.callerUid,
      roomId: this.info.roomId,
      accepted,
    })
  }

  async #send(type: number, data: Dict): Promise<void> {
    try {
      await this.deps.send({ type, data })
    } catch (error) {
      console.error('[rtc] 发送通话消息失败:', error)
    }
  }

  #end(reason: EndReason): void {
    if (this.ended) return
    this.#set({ phase: 'ended', endReason: reason })
    this.#teardown()
    this.onEnded?.(reason)
  }

  #teardown(): void {
    this.#clearRing()
    this.#clearGrace()
    for (const off of this.#unlisten.splice(0)) {
      try {
        off()
      } catch {
        // The window may be closing.
      }
    }
    this.#peer?.close()
    this.#peer = null
  }

  #clearRing(): void {
    if (this.#ringTimer) clearTimeout(this.#ringTimer)
    this.#ringTimer = null
  }

  #clearGrace(): void {
    if (this.#graceTimer) clearTimeout(this.#graceTimer)
    this.#graceTimer = null
  }

  #set(patch: Partial<CallState>): void {
    Object.assign(this.state, patch)
    this.onChange?.()
  }
}
