// A peer connection shaped like the browser's RTCPeerConnection, carried out by the desktop
// program (the web view has none): offer and answer, descriptions, ICE candidates both ways,
// connection and ICE states, tracks. The camera and microphone are captured natively, remote audio
// plays natively and pictures (remote and the camera's preview) arrive as JPEG frames.
import { Channel, invoke } from '@/bridge'

export interface SessionDescriptionInit {
  type: 'offer' | 'answer'
  sdp: string
}

export interface IceCandidateInit {
  candidate: string
  sdpMLineIndex?: number | null
  sdpMid?: string | null
}

export interface IceServer {
  urls: string | string[]
  username?: string
  credential?: string
}

export interface PeerConnectionConfig {
  iceServers?: IceServer[]
  /** Capture the camera too (a video call); the microphone is always captured. */
  video?: boolean
}

export type ConnectionState = 'new' | 'connecting' | 'connected' | 'disconnected' | 'failed' | 'closed'
export type IceConnectionState = 'new' | 'checking' | 'connected' | 'completed' | 'failed' | 'disconnected' | 'closed'

export interface Frame {
  source: 'remote' | 'local'
  width: number
  height: number
  /** JPEG, Base64. */
  data: string
}

export interface PeerStats {
  connectionState: ConnectionState
  audioReceived: number
  videoFramesReceived: number
  audioSent: number
  videoFramesSent: number
}

type NativeEvent =
  | { type: 'icecandidate'; candidate: IceCandidateInit | null }
  | { type: 'connectionstatechange'; state: ConnectionState }
  | { type: 'iceconnectionstatechange'; state: IceConnectionState }
  | { type: 'icegatheringstatechange'; state: 'new' | 'gathering' | 'complete' }
  | { type: 'track'; kind: 'audio' | 'video' }
  | ({ type: 'frame' } & Frame)

const cmd = (name: string) => `plugin:webrtc|${name}`

export class NativePeerConnection {
  connectionState: ConnectionState = 'new'
  iceConnectionState: IceConnectionState = 'new'
  iceGatheringState: 'new' | 'gathering' | 'complete' = 'new'
  signalingState: 'stable' | 'have-local-offer' | 'have-remote-offer' | 'closed' = 'stable'
  localDescription: SessionDescriptionInit | null = null
  remoteDescription: SessionDescriptionInit | null = null

  onicecandidate: ((event: { candidate: IceCandidateInit | null }) => void) | null = null
  onconnectionstatechange: (() => void) | null = null
  oniceconnectionstatechange: (() => void) | null = null
  onicegatheringstatechange: (() => void) | null = null
  ontrack: ((event: { kind: 'audio' | 'video' }) => void) | null = null
  /** Not in the browser's interface: a picture to draw. */
  onframe: ((frame: Frame) => void) | null = null

  readonly #id: Promise<number>
  readonly #channel: Channel<NativeEvent>
  #closed = false

  constructor(config: PeerConnectionConfig = {}) {
    this.#channel = new Channel<NativeEvent>((event) => this.#dispatch(event))
    this.#id = invoke<number>(cmd('create'), {
      config: { iceServers: config.iceServers ?? [], video: config.video === true },
      onEvent: this.#channel,
    })
    // A failed start surfaces at the first use; it must not go unhandled meanwhile.
    this.#id.catch(() => {})
  }

  /** Resolves once capture has started; rejects with the reason it could not. */
  ready(): Promise<void> {
    return this.#id.then(() => undefined)
  }

  async createOffer(): Promise<SessionDescriptionInit> {
    return invoke<SessionDescriptionInit>(cmd('create_offer'), { id: await this.#id })
  }

  async createAnswer(): Promise<SessionDescriptionInit> {
    return invoke<SessionDescriptionInit>(cmd('create_answer'), { id: await this.#id })
  }

  async setLocalDescription(description: SessionDescriptionInit): Promise<void> {
    await invoke(cmd('set_local_description'), { id: await this.#id, description })
    this.localDescription = description
    this.signalingState = description.type === 'offer' ? 'have-local-offer' : 'stable'
  }

  async setRemoteDescription(description: SessionDescriptionInit): Promise<void> {
    await invoke(cmd('set_remote_description'), { id: await this.#id, description })
    this.remoteDescription = description
    this.signalingState = description.type === 'offer' ? 'have-remote-offer' : 'stable'
  }

  async addIceCandidate(candidate: IceCandidateInit | null): Promise<void> {
    await invoke(cmd('add_ice_candidate'), { id: await this.#id, candidate })
  }

  async setMuted(kind: 'audio' | 'video', muted: boolean): Promise<void> {
    await invoke(cmd('set_muted'), { id: await this.#id, kind, muted })
  }

  async setDevice(kind: 'audio' | 'video', deviceId: string): Promise<void> {
    await invoke(cmd('set_device'), { id: await this.#id, kind, deviceId })
  }

  async getStats(): Promise<PeerStats> {
    return invoke<PeerStats>(cmd('stats'), { id: await this.#id })
  }

  /** Stops capture and playback; the devices are released. */
  close(): void {
    if (this.#closed) return
    this.#closed = true
    this.signalingState = 'closed'
    this.#id.then((id) => invoke(cmd('close'), { id })).catch(() => {})
  }

  #dispatch(event: NativeEvent): void {
    switch (event.type) {
      case 'icecandidate':
        this.onicecandidate?.({ candidate: event.candidate })
        break
      case 'connectionstatechange':
        if (this.connectionState === event.state) return
        this.connectionState = event.state
        this.onconnectionstatechange?.()
        break
      case 'iceconnectionstatechange':
        if (this.iceConnectionState === event.state) return
        this.iceConnectionState = event.state
        this.oniceconnectionstatechange?.()
        break
      case 'icegatheringstatechange':
        this.iceGatheringState = event.state
        this.onicegatheringstatechange?.()
        break
      case 'track':
        this.ontrack?.({ kind: event.kind })
        break
      case 'frame':
        this.onframe?.({ source: event.source, width: event.width, height: event.height, data: event.data })
        break
    }
  }
}

export interface MediaDeviceEntry {
  deviceId: string
  kind: 'audioinput' | 'videoinput'
  label: string
}

/** The microphones and cameras present now. */
export function listMediaDevices(): Promise<MediaDeviceEntry[]> {
  return invoke<MediaDeviceEntry[]>(cmd('devices'))
}
