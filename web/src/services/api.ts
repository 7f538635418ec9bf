// Requests whose arguments are fixed; every other request passes the caller's object as it is.

import { imRequest, imRequestSilently, type ImRequestOptions } from './imRequest'
import { ImUrlEnum } from './imUrl'

export const api = {
  getFriendPage: (params: { pageSize?: number; cursor?: string } = {}) =>
    imRequest({ url: ImUrlEnum.GET_FRIEND_PAGE, params: { pageSize: params.pageSize ?? 100, cursor: params.cursor ?? '' } }),
  getAnnouncementList: (roomId: string, current: number, size = 10) =>
    imRequest({ url: ImUrlEnum.GET_ANNOUNCEMENT_LIST, params: { roomId, current, size } }),
  groupDetail: (roomId: string) => imRequest({ url: ImUrlEnum.GROUP_DETAIL, params: { id: roomId } }),
  groupInfo: (roomId: string) => imRequest({ url: ImUrlEnum.GROUP_INFO, params: { id: roomId } }),
  getMsgReadCount: (msgIds: string[]) => imRequest({ url: ImUrlEnum.GET_MSG_READ_COUNT, params: { msgIds } }),
  markMsgRead: (roomId: string) => imRequest({ url: ImUrlEnum.MARK_MSG_READ, body: { roomId } }),
  getBadgesBatch: (reqList: unknown[]) => imRequest({ url: ImUrlEnum.GET_BADGES_BATCH, body: { reqList } }),
  getUserByIds: (uidList: string[]) => imRequest({ url: ImUrlEnum.GET_USER_BY_IDS, body: { uidList } }),
  modelRemainingUsage: (id: string) => imRequest({ url: ImUrlEnum.MODEL_REMAINING_USAGE, params: { id } }),
  saveModel: (model: { id?: string | number } & Record<string, unknown>) =>
    imRequest({ url: model.id ? ImUrlEnum.MODEL_UPDATE : ImUrlEnum.MODEL_CREATE, body: model }),
  platformAddModel: (platform: string, model: string) =>
    imRequest({ url: ImUrlEnum.PLATFORM_ADD_MODEL, body: { platform, model } }),
  getQiniuToken: (params?: { scene: string; fileName: string }) =>
    imRequest({ url: ImUrlEnum.GET_QINIU_TOKEN, params: params ?? null }),
  checkQRStatus: <T = unknown>(params: { qrId: string; clientId: string; deviceHash: string }) =>
    imRequest<T>({ url: ImUrlEnum.CHECK_QR_STATUS, params: { ...params, deviceType: 'PC' } }, { showError: false }),
  noticeUnReadCount: () => imRequestSilently({ url: ImUrlEnum.NOTICE_UN_READ_COUNT }),
  logout: (autoLogin: boolean, options?: ImRequestOptions) =>
    imRequest({ url: ImUrlEnum.LOGOUT, body: { autoLogin } }, options),
  mapCoordTranslate: (lat: number, lng: number) => imRequest({ url: ImUrlEnum.MAP_COORD_TRANSLATE, params: { lat, lng } }),
  mapReverseGeocode: (lat: number, lng: number) => imRequest({ url: ImUrlEnum.MAP_REVERSE_GEOCODE, params: { lat, lng } }),
  mapStatic: (lat: number, lng: number, width = 600, height = 400, zoom = 18) =>
    imRequest<{ dataUrl?: string }>({ url: ImUrlEnum.MAP_STATIC, params: { lat, lng, width, height, zoom } }),
}
